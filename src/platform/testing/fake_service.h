// A scripted service manager for tests of code that controls services (the Windows service
// control manager and systemd cannot be driven from the test suite).
//
//   platform::testing::FakeServices services;
//   services.Add("zelkaroAgent", {platform::kServiceRunning, 100, 0});
//   auto result = Use(services.Factory());            // or services.Manager()
//   EXPECT_EQ(services.Calls(), (std::vector<std::string>{"open zelkaroAgent", ...}));
//
// Every FakeServiceManager made by one FakeServices shares its state, so the test can inspect
// the services after the code under test has dropped its handles.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/service.h"

namespace zelkaro::platform::testing {

struct FakeServiceScript {
  // The current status, returned by QueryStatus when nothing is queued.
  ServiceStatus status{kServiceStopped, 0, 0};
  // Returned by the following QueryStatus calls, one per call; each returned status becomes the
  // current one.
  std::deque<ServiceStatus> upcoming;
  // What a successful Start or Stop queues (replacing what was queued). Unset: the service is
  // running (process 4242) or stopped at once.
  std::optional<std::vector<ServiceStatus>> after_start;
  std::optional<std::vector<ServiceStatus>> after_stop;
  ServiceConfig config;
  // What the last Create or ChangeConfig set (unset when neither was called); each also sets
  // config (binary_path = the program, display_name).
  std::optional<ServiceDefinition> definition;
  // Errors returned by the operations instead of their normal behaviour.
  std::optional<base::Error> open_error, query_error, config_error, start_error, stop_error,
      delete_error, change_error;
};

class FakeServices {
 public:
  FakeServices() : state_(std::make_shared<State>()) {}

  void Add(const std::string& name, FakeServiceScript script) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->services[name] = std::move(script);
  }
  void Add(const std::string& name, ServiceStatus status) {
    FakeServiceScript script;
    script.status = status;
    Add(name, std::move(script));
  }
  // Changes a service's script under the lock (the service must exist).
  template <class F>
  void Edit(const std::string& name, F&& edit) {
    std::lock_guard<std::mutex> lock(state_->mu);
    edit(state_->services.at(name));
  }
  // Makes every Create fail with err (none: creating works).
  void SetCreateError(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->create_error = std::move(err);
  }
  // Makes the factory fail, as a manager that cannot be reached.
  void SetConnectError(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->connect_error = std::move(err);
  }

  bool Exists(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->services.count(name) != 0;
  }
  // The current status of a service (not advancing its queue).
  ServiceStatus Current(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->services.at(name).status;
  }
  // What the last Create or ChangeConfig of a service set; none when neither was called (the
  // service must exist).
  std::optional<ServiceDefinition> Definition(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->services.at(name).definition;
  }
  // Every call in order: "connect", "open <name>", "create <name>", "query <name>",
  // "config <name>", "start <name>", "stop <name>", "delete <name>", "change <name>" (failed
  // calls included).
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->calls;
  }
  int Count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    int n = 0;
    for (const auto& c : state_->calls) n += c == call;
    return n;
  }

  std::unique_ptr<ServiceManager> Manager() const { return std::make_unique<Manager_>(state_); }
  ServiceManagerFactory Factory() const {
    auto state = state_;
    return [state]() -> base::Result<std::unique_ptr<ServiceManager>> {
      std::lock_guard<std::mutex> lock(state->mu);
      state->calls.push_back("connect");
      if (state->connect_error) return *state->connect_error;
      return std::unique_ptr<ServiceManager>(std::make_unique<Manager_>(state));
    };
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, FakeServiceScript> services;
    std::vector<std::string> calls;
    std::optional<base::Error> connect_error;
    std::optional<base::Error> create_error;
  };

  class Service_ : public Service {
   public:
    Service_(std::shared_ptr<State> state, std::string name)
        : state_(std::move(state)), name_(std::move(name)) {}

    base::Result<ServiceStatus> QueryStatus() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto* s = find("query");
      if (s == nullptr) return gone();
      if (s->query_error) return *s->query_error;
      if (!s->upcoming.empty()) {
        s->status = s->upcoming.front();
        s->upcoming.pop_front();
      }
      return s->status;
    }
    base::Result<ServiceConfig> QueryConfig() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto* s = find("config");
      if (s == nullptr) return gone();
      if (s->config_error) return *s->config_error;
      return s->config;
    }
    base::Status Start() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto* s = find("start");
      if (s == nullptr) return gone();
      if (s->start_error) return *s->start_error;
      if (s->status.state != kServiceStopped) return base::Error("service already running");
      advance(*s, s->after_start, ServiceStatus{kServiceRunning, 4242, 0});
      return base::Ok();
    }
    base::Status Stop() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto* s = find("stop");
      if (s == nullptr) return gone();
      if (s->stop_error) return *s->stop_error;
      if (s->status.state == kServiceStopped) return base::Error("service not running");
      advance(*s, s->after_stop, ServiceStatus{kServiceStopped, 0, 0});
      return base::Ok();
    }
    base::Status Delete() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto* s = find("delete");
      if (s == nullptr) return gone();
      if (s->delete_error) return *s->delete_error;
      state_->services.erase(name_);
      return base::Ok();
    }
    base::Status ChangeConfig(const ServiceDefinition& definition) override {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto* s = find("change");
      if (s == nullptr) return gone();
      if (s->change_error) return *s->change_error;
      define(*s, definition);
      return base::Ok();
    }
    // Sets what Create or ChangeConfig registers.
    static void define(FakeServiceScript& s, const ServiceDefinition& definition) {
      s.definition = definition;
      s.config.binary_path = definition.program;
      s.config.display_name = definition.display_name;
    }

   private:
    FakeServiceScript* find(const char* op) {
      state_->calls.push_back(std::string(op) + " " + name_);
      auto it = state_->services.find(name_);
      return it == state_->services.end() ? nullptr : &it->second;
    }
    base::Error gone() const {
      return base::Error(base::ErrorKind::kNotExist, "service " + name_ + " does not exist");
    }
    static void advance(FakeServiceScript& s, const std::optional<std::vector<ServiceStatus>>& next,
                        ServiceStatus otherwise) {
      s.upcoming.clear();
      if (!next) {
        s.status = otherwise;
        return;
      }
      s.upcoming.assign(next->begin(), next->end());
    }

    std::shared_ptr<State> state_;
    std::string name_;
  };

  class Manager_ : public ServiceManager {
   public:
    explicit Manager_(std::shared_ptr<State> state) : state_(std::move(state)) {}
    base::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->calls.push_back("open " + name);
      auto it = state_->services.find(name);
      if (it == state_->services.end()) {
        return base::Error(base::ErrorKind::kNotExist, "service " + name + " does not exist");
      }
      if (it->second.open_error) return *it->second.open_error;
      return std::unique_ptr<Service>(std::make_unique<Service_>(state_, name));
    }
    // A new service is stopped.
    base::Result<std::unique_ptr<Service>> Create(const std::string& name,
                                                  const ServiceDefinition& definition) override {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->calls.push_back("create " + name);
      if (state_->create_error) return *state_->create_error;
      if (state_->services.count(name) != 0) {
        return base::Error(base::ErrorKind::kExist, "service " + name + " already exists");
      }
      FakeServiceScript& s = state_->services[name];
      Service_::define(s, definition);
      return std::unique_ptr<Service>(std::make_unique<Service_>(state_, name));
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace zelkaro::platform::testing
