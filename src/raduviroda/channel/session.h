// The client session: one per process. It owns the connector, whose server receives replies,
// start notifications and toolbar clicks, and the registry of handles attached to application
// instances, which it marks closed when their connection ends.
#pragma once

#include "module/python_api.h"

#include <orvalith/OrvalithNetworkConnector.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace raduviroda {

class RaduviroDa : public std::enable_shared_from_this<RaduviroDa>,
                   private OrvalithNetworkConnector::IListener {
  public:
    explicit RaduviroDa(const std::string& logPath);
    ~RaduviroDa() override;

    RaduviroDa(const RaduviroDa&) = delete;
    RaduviroDa& operator=(const RaduviroDa&) = delete;

    // A copy of the owner keeps the connector alive during a send.
    std::shared_ptr<OrvalithNetworkConnector> Connector() const { return connector_; }

    // Adds `handle` under its address and port; false (and nothing changes) when the handle is
    // null, the address empty, the port not positive or the key taken by a handle that is not
    // marked closed. A handle marked closed is replaced (its reference released); otherwise the
    // registry keeps a reference to the handle for the rest of the process. Caller holds the
    // interpreter lock.
    bool RegisterHandle(const std::string& address, std::int32_t port, PyObject* handle);

    // Marks the registered handle of `address`:`port` closed (_port -1, _address b"").
    bool MarkHandleClosed(const std::string& address, std::int32_t port);

    // The registry key: the address text, ':', the decimal port.
    static std::string KeyFor(const std::string& address, long long port);

  private:
    void OnConnectionClosed(const char* address, unsigned port) override;

    std::shared_ptr<std::map<std::string, PyObject*>> handles_;
    std::shared_ptr<OrvalithNetworkConnector> connector_;
};

// The session of the process, created on first use. Caller holds the interpreter lock.
std::shared_ptr<RaduviroDa> GetSession();

// True once the interpreter began to exit and the session's connector was stopped. A thread
// that was waiting in a send then must not enter Python again: the interpreter is going away.
bool SessionStoppedAtExit();

}  // namespace raduviroda
