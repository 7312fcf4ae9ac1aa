// Registration records: the plugin's contract with the host. Each record is an
// array of words that the host reads; class records stay writable because the
// host writes the instance-data offset into them.
#pragma once
#include <cstddef>
#include <type_traits>

#include "interface/types.h"

namespace xkv {

struct MethodRecord {
  Word function;
  Word setter;       // the assignable form's setter, or 0
  Word declaration;  // address of the declaration string
  Word flags;        // always 0
};
static_assert(sizeof(MethodRecord) == 4 * sizeof(Word));

// Getter/setter word meaning "the host's standard accessor on the field".
constexpr Word kStandardAccessor = ~Word{0};

struct PropertyRecord {
  Word group;  // always 0
  Word name;
  Word type;   // "Picture", "Integer" or "Double"
  Word flags;  // always 0
  Word getter;
  Word setter;
  Word parameter;  // field offset for standard accessors, else 0
  Word editor;
  Word enumCount;
  Word enumEntries;
};
static_assert(sizeof(PropertyRecord) == 10 * sizeof(Word));

struct ClassRecord {
  Word version;  // 9
  Word name;
  Word superName;
  Word dataSize;
  Word dataOffset;  // written by the host at registration
  Word constructor;
  Word destructor;
  Word properties;
  Word propertyCount;
  Word methods;
  Word methodCount;
  Word reserved[14];
};
static_assert(sizeof(ClassRecord) == 25 * sizeof(Word));

constexpr Word kPluginInterfaceVersion = 9;

// The address of a function or string as a record word.
#define XKV_WORD(x) reinterpret_cast<::xkv::Word>(x)

// Stores a byref result's failure value in the caller's variable; arguments
// of any other type are left alone.
template <class T>
void StoreByrefFailure(T) {}
template <class T, T Failure>
void StoreByrefFailure(ByrefResult<T, Failure>* result) {
  if (result) result->value = Failure;
}

// The host is entered from C, not C++: nothing thrown inside the plugin (a
// container's allocation that fails) may leave a registered function. Each
// one is registered through this guard, which gives the call its type's
// failure result (nil, false, 0) instead; what the call held is released on
// the way out by the owners that hold it. Byref results get their documented
// failure values before the call, so a call that fails without writing them
// leaves those, and again after a throw, over anything written before it.
template <auto F>
struct Guarded;
template <class R, class... A, R (*F)(A...)>
struct Guarded<F> {
  static R Call(A... args) noexcept {
    (StoreByrefFailure(args), ...);
    try {
      return F(args...);
    } catch (...) {
      (StoreByrefFailure(args), ...);
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }
};

// A registered function's address as a record word, entered through the guard.
#define XKV_ENTRY(fn) XKV_WORD(&::xkv::Guarded<&fn>::Call)

// Record builders, one line per catalogue entry. A method's declaration is
// the one written beside its function with XKV_DECLARATION.
#define XKV_METHOD(fn) \
  { XKV_ENTRY(fn), 0, XKV_WORD(fn##Declaration), 0 }
#define XKV_ASSIGNABLE(fn, setter) \
  { XKV_ENTRY(fn), XKV_ENTRY(setter), XKV_WORD(fn##Declaration), 0 }
#define XKV_STANDARD_PROPERTY(name, type, Record, field)                                      \
  {                                                                                           \
    0, XKV_WORD(name), XKV_WORD(type), 0, ::xkv::kStandardAccessor, ::xkv::kStandardAccessor, \
        offsetof(Record, field), 0, 0, 0                                                      \
  }
#define XKV_OWN_PROPERTY(name, type, getter, setter) \
  { 0, XKV_WORD(name), XKV_WORD(type), 0, XKV_ENTRY(getter), XKV_ENTRY(setter), 0, 0, 0, 0 }
#define XKV_COUNT(a) (sizeof(a) / sizeof((a)[0]))

// A plugin class's record: its name, the instance record it keeps in every
// instance, its constructor and destructor (the method declared "Close" may
// be the destructor), and its property and method arrays.
#define XKV_CLASS_RECORD(name, Record, constructor, destructor, properties, methods)              \
  {                                                                                               \
    ::xkv::kPluginInterfaceVersion, XKV_WORD(name), 0, sizeof(Record), 0, XKV_ENTRY(constructor), \
        XKV_ENTRY(destructor), XKV_WORD(properties), XKV_COUNT(properties), XKV_WORD(methods),    \
        XKV_COUNT(methods), {}                                                                    \
  }

// The record that adds methods to a host class ("Picture", "graphics").
#define XKV_EXTENSION_RECORD(name, methods, count)                                                 \
  {                                                                                                \
    ::xkv::kPluginInterfaceVersion, XKV_WORD(name), 0, 0, 0, 0, 0, 0, 0, XKV_WORD(methods), count, \
    {}                                                                                             \
  }

// The instance record of a plugin class inside an instance, at the offset the
// host wrote into the class record.
template <class Record>
Record* InstanceRecord(const ClassRecord& cls, ObjectRef instance) {
  return reinterpret_cast<Record*>(reinterpret_cast<unsigned char*>(instance) + cls.dataOffset);
}

// The records, in registration order (defined in catalogue.cpp).
struct Catalogue {
  ClassRecord* classes[2];
  std::size_t classCount;
  ClassRecord* graphicsExtension;
  ClassRecord* pictureExtension;
  MethodRecord* globals;
  std::size_t globalCount;
};
const Catalogue& PluginCatalogue();

}  // namespace xkv
