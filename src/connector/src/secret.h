// The user's secret: the key every connection proves it knows before any message passes.
//
// It lives in a file only its user can read: on POSIX `~/.config/raduviroda/secret` (the home
// folder from the user database, not from $HOME, so that every process of the user finds the
// same file whatever its environment), created with mode 0600 in a folder of mode 0700; on
// Windows `raduviroda\secret` under the user's local application data, with an access list
// that names the user alone. The file holds the key as hexadecimal text (32 random bytes when
// we create it). The environment variable RADUVIRODA_SECRET_FILE names another file instead
// (a copy of another machine's, to reach that machine); that file must exist.
#pragma once

#include <optional>
#include <string>

namespace orvalith::secret {

inline constexpr const char* kFileVariable = "RADUVIRODA_SECRET_FILE";
inline constexpr std::size_t kMinimumKeyBytes = 32;

// Where the secret is read from: `override` when not empty, else the environment variable,
// else the default location. Empty (with `error` set) when no location can be found.
std::string SecretPath(const std::string& override, std::string* error);

// Reads the key, creating the file first when the default location holds none. nullopt, with
// `error` saying why, when the file is missing (and may not be created), may be read by other
// users, is not a regular file, or does not hold at least 32 bytes as hexadecimal text.
std::optional<std::string> LoadSecret(const std::string& override, std::string* error);

}  // namespace orvalith::secret
