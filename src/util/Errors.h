#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace keldrow::util {

// A bad value was given. Every argument check of the program raises this type
// (or one derived from it).
class ArgumentError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// A required reference was absent; the message names the argument.
class NullArgumentError : public ArgumentError {
  public:
    using ArgumentError::ArgumentError;
};

// An operation that cannot complete. Every refused or failed operation raises
// this type (or one derived from it).
class StateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A std::nested_exception that holds `cause`, or nothing when `cause` is null,
// whatever exception is being handled at the call. Types that take their cause as
// a constructor argument derive from std::nested_exception and initialise it with
// this, so that every cause in the program is a nested exception and one walk of
// the chain (`describeChain`) reaches all of them.
std::nested_exception nestedCause(std::exception_ptr cause);

// A state error with a cause, for the places that wrap a lower failure in a
// sentence of their own without a type of their own.
class CausedStateError : public StateError, public std::nested_exception {
  public:
    CausedStateError(const std::string& message, std::exception_ptr cause)
        : StateError(message), std::nested_exception(nestedCause(cause)) {}
};

class CausedArgumentError : public ArgumentError, public std::nested_exception {
  public:
    CausedArgumentError(const std::string& message, std::exception_ptr cause)
        : ArgumentError(message), std::nested_exception(nestedCause(cause)) {}
};

// The cause of `failure`, or null when it has none.
std::exception_ptr causeOf(const std::exception& failure);

// "Type: message" lines of the failure and each of its causes, outermost first,
// the causes introduced by "Caused by: ". This is the trace that the log shows.
std::string describeChain(const std::exception& failure);
// The same, one entry a failure (a message may hold line breaks of its own).
std::vector<std::string> chainEntries(const std::exception& failure);
// `chainEntries` of any failure ("unknown failure" for what is no std::exception);
// none for none.
std::vector<std::string> chainEntries(std::exception_ptr failure);

// The demangled dynamic type name of a failure.
std::string typeName(const std::exception& failure);

// Whether `failure` (null for none) is a `Failure` that `holds` answers true
// for: `failureIs<Cut>(f, [](const Cut& c) { return c.whole(); })`.
template <class Failure, class Holds>
bool failureIs(const std::exception_ptr& failure, Holds&& holds) {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& matching) {
        return holds(matching);
    } catch (...) {
        return false;
    }
}

}  // namespace keldrow::util
