// The process-wide driver registry: drivers register their two factories at start-up, and
// new_storage builds the process's storage from a driver name.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "platform/text/text.hpp"
#include "storage/storage.hpp"

namespace malvoss::storage {
namespace {

template <class Factory>
struct FactoryMap {
  std::shared_mutex mu;
  std::map<std::string, Factory, std::less<>> m;

  void add(std::string_view name, Factory f, std::string_view what) {
    if (name.empty())
      throw std::logic_error(fmt::format("storage: register {} factory with empty name", what));
    if (!f) throw std::logic_error(fmt::format("storage: register nil {} factory", what));
    std::unique_lock lock(mu);
    if (m.contains(name))
      throw std::logic_error(
          fmt::format("storage: {} factory {} already registered", what, platform::go_quote(name)));
    m.emplace(std::string(name), std::move(f));
  }

  Factory find(std::string_view name) {
    std::shared_lock lock(mu);
    auto it = m.find(name);
    return it == m.end() ? Factory{} : it->second;
  }
};

FactoryMap<StorageFactory>& storage_factories() {
  static FactoryMap<StorageFactory> m;
  return m;
}

FactoryMap<PathBuilderFactory>& path_builder_factories() {
  static FactoryMap<PathBuilderFactory> m;
  return m;
}

}  // namespace

void register_storage(std::string_view name, StorageFactory factory) {
  storage_factories().add(name, std::move(factory), "storage");
}

void register_path_builder(std::string_view name, PathBuilderFactory factory) {
  path_builder_factories().add(name, std::move(factory), "path builder");
}

Result<StoragePtr> new_storage(std::string_view driver, const Config& cfg) {
  if (driver.empty()) return platform::fail(with_detail(ErrInvalidConfig, "Driver is required"));
  StorageFactory sf = storage_factories().find(driver);
  const bool has_pb = static_cast<bool>(path_builder_factories().find(driver));
  const std::string q = platform::go_quote(driver);
  if (sf && has_pb) return sf(cfg);
  if (sf)
    return platform::fail(with_detail(
        ErrInvalidConfig,
        fmt::format("driver {} path builder factory not registered; please check driver package", q)));
  if (has_pb)
    return platform::fail(with_detail(
        ErrInvalidConfig,
        fmt::format("driver {} storage factory not registered; please check driver package", q)));
  return platform::fail(with_detail(
      ErrInvalidConfig,
      fmt::format("driver {} not registered; link src/storage/driver/{} and call its "
                  "register_driver() at start-up",
                  q, driver)));
}

}  // namespace malvoss::storage
