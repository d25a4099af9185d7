#pragma once

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "cli/config/CliConfiguration.h"
#include "util/Errors.h"

namespace keldrow::cli {

// The process's services, each a single instance made the first time something
// asks for it and kept until `stop`, which ends them in reverse order of
// creation. Nothing is made before a command needs it.
//
// `get<T>()` makes a T from the services (`T(CliServices&)`) or plainly (`T()`)
// unless a factory was bound for T; bind one for an interface or a fake.
class CliServices {
  public:
    explicit CliServices(const config::CliConfiguration& configuration) : configuration_(configuration) {}
    ~CliServices() { stop(); }
    CliServices(const CliServices&) = delete;
    CliServices& operator=(const CliServices&) = delete;

    const config::CliConfiguration& configuration() const { return configuration_; }

    template <class T>
    T& get();

    template <class T>
    void bind(std::function<std::unique_ptr<T>(CliServices&)> factory) {
        factories_[typeid(T)] = [factory =
                                     std::move(factory)](CliServices& services) -> std::shared_ptr<void> {
            return std::shared_ptr<T>(factory(services));
        };
    }

    // Binds T to an implementation made the same way `get` makes a service.
    template <class T, class Implementation>
    void bind() {
        bind<T>([](CliServices& services) -> std::unique_ptr<T> { return make<Implementation>(services); });
    }

    // True once a T was made.
    template <class T>
    bool created() const {
        return instances_.contains(typeid(T));
    }

    void stop();

  private:
    template <class T>
    static std::unique_ptr<T> make(CliServices& services) {
        if constexpr (std::is_constructible_v<T, CliServices&>) {
            return std::make_unique<T>(services);
        } else {
            return std::make_unique<T>();
        }
    }

    const config::CliConfiguration& configuration_;
    std::unordered_map<std::type_index, std::function<std::shared_ptr<void>(CliServices&)>> factories_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> instances_;
    std::vector<std::type_index> creationOrder_;
    std::vector<std::type_index> underConstruction_;
};

template <class T>
T& CliServices::get() {
    const std::type_index type = typeid(T);
    if (const auto it = instances_.find(type); it != instances_.end()) {
        return *static_cast<T*>(it->second.get());
    }
    for (const auto& pending : underConstruction_) {
        if (pending == type) {
            throw util::StateError("A service depends on itself while it is being created.");
        }
    }
    underConstruction_.push_back(type);
    std::shared_ptr<void> instance;
    try {
        if (const auto factory = factories_.find(type); factory != factories_.end()) {
            instance = factory->second(*this);
        } else if constexpr (std::is_abstract_v<T> || !(std::is_constructible_v<T, CliServices&> ||
                                                        std::is_default_constructible_v<T>)) {
            throw util::StateError("No factory is bound for a service that cannot be made plainly.");
        } else {
            instance = std::shared_ptr<T>(make<T>(*this));
        }
    } catch (...) {
        underConstruction_.pop_back();
        throw;
    }
    underConstruction_.pop_back();
    T& service = *static_cast<T*>(instance.get());
    instances_.emplace(type, std::move(instance));
    creationOrder_.push_back(type);
    return service;
}

}  // namespace keldrow::cli
