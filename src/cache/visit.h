#pragma once

// Turns a stored value into its concrete kind. Code that walks every kind
// (the snapshot writer, the console's views) goes through Visit; a command
// that wants one kind asks Keyspace::Find<V> or FindString, which use As<V>
// (cache_value.h). Nothing else downcasts by hand. A string comes as a
// StringRef, whether its entry keeps it or a StringValue does.
//
// Iteration shape per kind, all in a fixed order for a given value:
//   StringRef    Get()                                   the bytes
//   HashValue    ForEach(f(string_view field, string_view value))
//   ListValue    ForEach(f(const string& element))       head to tail
//   SetValue     ForEach(f(const string& member))        no defined order
//   ZSetValue    ForEach(f(string_view member, double score))  lowest first

#include <cstdlib>
#include <utility>

#include "cache/cache_value.h"
#include "cache/entry.h"
#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"

namespace quorvel::cache {

// Calls f with the value as its concrete kind and returns what f returns;
// every branch of f must return the same type.
template <class F>
decltype(auto) Visit(const CacheValue& value, F&& f) {
  switch (value.Type()) {
    case DataType::String:
      return std::forward<F>(f)(StringRef(static_cast<const StringValue&>(value).Get()));
    case DataType::Hash:
      return std::forward<F>(f)(static_cast<const HashValue&>(value));
    case DataType::List:
      return std::forward<F>(f)(static_cast<const ListValue&>(value));
    case DataType::Set:
      return std::forward<F>(f)(static_cast<const SetValue&>(value));
    case DataType::ZSet:
      return std::forward<F>(f)(static_cast<const ZSetValue&>(value));
    case DataType::None:
      break;
  }
  std::abort();  // a stored value always has one of the five kinds
}

// As Visit on the entry's value.
template <class F>
decltype(auto) Visit(const Entry& entry, F&& f) {
  if (entry.HoldsString()) return std::forward<F>(f)(StringRef(entry.String()));
  return Visit(*entry.Object(), std::forward<F>(f));
}

}  // namespace quorvel::cache
