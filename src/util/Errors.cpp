/*
 * Builds and walks chains of exceptions linked through std::nested_exception, and turns them into
 * text. nestedCause makes a link, causeOf follows one, and chainEntries repeats that from the
 * outermost failure inwards; describeChain joins its entries with line breaks.
 */
#include "util/Errors.h"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

namespace keldrow::util {

namespace {

// Made while no exception is being handled, so it holds no cause.
const std::nested_exception noCause{};

}  // namespace

std::nested_exception nestedCause(std::exception_ptr cause) {
    if (!cause) {
        // A fresh nested_exception would capture whatever exception the caller is handling, so the
        // empty one is copied.
        return noCause;
    }
    try {
        // Rethrowing makes the cause the current exception, which the default constructor in the
        // handler then captures.
        std::rethrow_exception(cause);
    } catch (...) {
        return std::nested_exception{};
    }
}

std::exception_ptr causeOf(const std::exception& failure) {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&failure)) {
        return nested->nested_ptr();
    }
    return nullptr;
}

std::string typeName(const std::exception& failure) {
    const char* mangled = typeid(failure).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // std::throw_with_nested wraps the thrown type; show the type that was thrown.
    const std::string wrapper = "std::_Nested_exception<";
    // For example, "std::_Nested_exception<Foo>" becomes "Foo".
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return name;
}

std::vector<std::string> chainEntries(const std::exception& failure) {
    std::vector<std::string> entries{typeName(failure) + ": " + failure.what()};
    std::exception_ptr cause = causeOf(failure);
    // The bound ends the walk even on a circular chain: at most 32 causes follow the first entry.
    for (int depth = 0; cause && depth < 32; ++depth) {
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& inner) {
            entries.push_back("Caused by: " + typeName(inner) + ": " + inner.what());
            // Overwriting cause is fine here, since the handler keeps inner alive until it exits.
            cause = causeOf(inner);
        } catch (...) {
            entries.emplace_back("Caused by: unknown failure");
            cause = nullptr;
        }
    }
    return entries;
}

std::vector<std::string> chainEntries(std::exception_ptr failure) {
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return chainEntries(e);
    } catch (...) {
        return {"unknown failure"};
    }
}

std::string describeChain(const std::exception& failure) {
    std::string out;
    for (const std::string& entry : chainEntries(failure)) {
        out += (out.empty() ? "" : "\n") + entry;
    }
    return out;
}

}  // namespace keldrow::util
