// The one way the emulator includes RapidJSON.
//
// RapidJSON reports misuse (reading a value as the wrong type, say) through RAPIDJSON_ASSERT,
// which by default aborts. Commands come from other programs, so a slip in our own checks must
// not take the emulator down: it throws instead, and the command handler turns the exception
// into a failed reply.
#pragma once

#ifdef _WIN32
// wingdi.h makes GetObject a macro, which would rename RapidJSON's GetObject members in some
// files and not in others. Include the Windows headers first and take the macro back: their
// include guards keep later inclusions from defining it again.
#include <winsock2.h>
// (winsock2.h must come before windows.h)
#include <windows.h>
#undef GetObject
#endif

#include <functional>
#include <stdexcept>
#include <string>

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(condition)                                                       \
    do {                                                                                  \
        if (!(condition)) throw std::logic_error("JSON value used wrongly: " #condition); \
    } while (false)
#endif
#ifndef RAPIDJSON_HAS_STDSTRING
#define RAPIDJSON_HAS_STDSTRING 1
#endif

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>

#include <rapidjson/writer.h>

namespace emulator {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
using JsonValue = rapidjson::Value;

// Parse flags for text that arrives from outside: iterative, so that deeply nested input cannot
// exhaust the stack; numbers read exactly, so that doubles survive a round trip; encoding
// checked, so that only valid UTF-8 ever goes back out; NaN and infinities accepted because
// Python's json module writes them.
constexpr unsigned kInputParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag;

// Commands arrive under this message name; replies, callbacks and notifications go under this
// prefix and an id (a MessageID or a CallbackID).
inline constexpr const char* kCommandType = "JsonNetworkCommand";
inline constexpr const char* kReplyPrefix = "JsonNetworkResponse:";

// A string value's text, embedded NULs and all.
inline std::string Text(const JsonValue& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

// {"JsonCommand": [{"Name": command}, {"Param": {...}}, {"Data": {}}]}, the Param members
// written by `param`.
inline std::string EnvelopeText(const std::string& command,
                                const std::function<void(JsonWriter&)>& param) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("JsonCommand");
    writer.StartArray();
    writer.StartObject();
    writer.Key("Name");
    writer.String(command.data(), static_cast<rapidjson::SizeType>(command.size()));
    writer.EndObject();
    writer.StartObject();
    writer.Key("Param");
    writer.StartObject();
    param(writer);
    writer.EndObject();
    writer.EndObject();
    writer.StartObject();
    writer.Key("Data");
    writer.StartObject();
    writer.EndObject();
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace emulator
