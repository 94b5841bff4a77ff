#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvo {

// A failure as korvo reports it: the innermost cause plus the contexts that
// each caller added on the way out ("cannot read korvo.toml", ...). The whole
// chain renders outermost first, joined by ": ".
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds one outer context to the chain.
  Error& context(std::string text) & {
    chain_.push_back(std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    chain_.push_back(std::move(text));
    return std::move(*this);
  }

  // The innermost cause, as first created.
  const std::string& message() const { return chain_.front(); }
  // Innermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain, outermost first, joined by ": ".
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

// A value or an Error. Reading the value of a failed result (or the error of
// a successful one) throws std::bad_variant_access.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context to the error, if there is one.
  Result& context(std::string text) & {
    if (!ok()) error().context(std::move(text));
    return *this;
  }
  Result&& context(std::string text) && {
    if (!ok()) error().context(std::move(text));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return error_.index() == 0; }
  explicit operator bool() const { return ok(); }

  Error& error() & { return std::get<1>(error_); }
  const Error& error() const& { return std::get<1>(error_); }
  Error&& error() && { return std::get<1>(std::move(error_)); }

  Result& context(std::string text) & {
    if (!ok()) error().context(std::move(text));
    return *this;
  }
  Result&& context(std::string text) && {
    if (!ok()) error().context(std::move(text));
    return std::move(*this);
  }

 private:
  std::variant<std::monostate, Error> error_;
};

}  // namespace korvo
