// Generic calls of registered functions from parsed arguments: methods,
// setters of assignable methods, and class properties.
#include "host/host_impl.h"
#include "host/invoke.h"

namespace xkvhost {
namespace {

// The declared type alone picks the member of `v` that is read; `v.type` is not compared with it,
// so a mismatched value passes whatever that member holds, usually 0.
Slot SlotOf(const Value& v, ParamType t) {
  Slot s;
  if (t == ParamType::Double) {
    s.isDouble = true;
    s.dbl = v.d;
  } else if (IsObjectType(t)) {
    s.word = v.ref;
  } else {
    // Widened through the signed type, so a negative number keeps its sign in a 64-bit word: -1
    // becomes all one bits, not 0x00000000FFFFFFFF.
    s.word = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(v.i));
  }
  return s;
}

// Has to agree with ValueOf, which reads the member of Returned that the kind chosen here fills
// in.
ReturnKind ReturnOf(ParamType t) {
  if (t == ParamType::None) return ReturnKind::Void;
  if (t == ParamType::Double) return ReturnKind::Double;
  if (IsObjectType(t)) return ReturnKind::Pointer;
  return ReturnKind::Int32;
}

// A boolean counts only by its low byte and comes out as 0 or 1: 0x1200 gives 0, 0x0102 gives 1.
Value ValueOf(const Returned& r, ParamType t) {
  Value v;
  v.type = t;
  if (t == ParamType::Double)
    v.d = r.d;
  else if (IsObjectType(t))
    v.ref = r.w;
  else if (t == ParamType::Boolean)
    v.i = (r.i & 0xFF) != 0;
  else
    v.i = r.i;
  return v;
}

// The slots of a call of a registered function: self for all but globals,
// then each argument as its declaration passes it. A by-reference argument
// is the address of the caller's variable; an object passed so goes through
// a word of its own, read back once the call has returned.
struct CallSlots {
  Slot slots[kMaxCallSlots];
  std::size_t n = 0;
  // By-reference slots point into this vector, so it must neither grow nor go away between Build
  // and ReadBack.
  std::vector<Word> words;

  // False when the arguments do not match the declaration or, with `extra`
  // slots left for the caller, do not fit.
  bool Build(const CatalogueEntry& e, Ref self, std::vector<Value>& args, std::size_t extra) {
    const bool hasSelf = e.kind != EntryKind::Global;
    // Equal counts also keep the indexing of `params` by argument in range, here and in ReadBack.
    // A setter with two arguments on a picture needs 2 + 1 + 1 = 4 slots.
    if (args.size() != e.decl.params.size() || args.size() + hasSelf + extra > kMaxCallSlots)
      return false;
    if (hasSelf) Add(Slot{false, self, 0});
    words.assign(args.size(), 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Param& p = e.decl.params[i];
      if (!p.byref) {
        Add(SlotOf(args[i], p.type));
        continue;
      }
      // The function writes straight into the caller's Value here, so integers and doubles need no
      // reading back.
      Word address = reinterpret_cast<Word>(&args[i].i);
      if (IsObjectType(p.type)) {
        words[i] = args[i].ref;
        address = reinterpret_cast<Word>(&words[i]);
      }
      if (p.type == ParamType::Double) address = reinterpret_cast<Word>(&args[i].d);
      Add(Slot{false, address, 0});
    }
    return true;
  }

  // Checks no bound itself: room is guaranteed only for what Build counted, including its `extra`.
  void Add(const Slot& s) { slots[n++] = s; }

  void ReadBack(const CatalogueEntry& e, std::vector<Value>& args) const {
    for (std::size_t i = 0; i < args.size(); ++i)
      if (e.decl.params[i].byref && IsObjectType(e.decl.params[i].type)) args[i].ref = words[i];
  }
};

// Also the answer when the function is null or the arguments do not fit, so `found` false means
// that nothing was called.
CallResult NotFound() { return CallResult{{}, false, {}, {}, false}; }

}  // namespace

// By-reference results land in the caller's `args`, even when an exception was raised.
// CallPicture, CallGlobal and CallMethod take their arguments by value, so such results are lost
// there; use this one to see them.
CallResult Host::Call(const CatalogueEntry& e, Ref self, std::vector<Value>& args) {
  CallSlots call;
  if (!e.function || !call.Build(e, self, args, 0)) return NotFound();
  CallResult result;
  const Returned r = InvokeSlots(e.function, ReturnOf(e.decl.result), call.slots, call.n);
  call.ReadBack(e, args);
  result.value = ValueOf(r, e.decl.result);
  impl_->DeliverException(result);
  return result;
}

CallResult Host::CallSetter(const CatalogueEntry& e, Ref self, std::vector<Value> args, Value v) {
  CallSlots call;
  if (!e.setter || !call.Build(e, self, args, 1)) return NotFound();
  // The assigned value goes last, after self and the arguments, in the slot Build kept free, and
  // is passed as the method's result type.
  call.Add(SlotOf(v, e.decl.result));
  CallResult result;
  InvokeSlots(e.setter, ReturnKind::Void, call.slots, call.n);
  impl_->DeliverException(result);
  return result;
}

CallResult Host::CallPicture(const std::string& decl, Ref picture, std::vector<Value> args) {
  const CatalogueEntry* e = Find(EntryKind::PictureMethod, decl);
  if (!e) return NotFound();
  return Call(*e, picture, args);
}

CallResult Host::CallGlobal(const std::string& decl, std::vector<Value> args) {
  const CatalogueEntry* e = Find(EntryKind::Global, decl);
  if (!e) return NotFound();
  return Call(*e, 0, args);
}

CallResult Host::CallMethod(const std::string& cls, const std::string& decl, Ref instance,
                            std::vector<Value> args) {
  const CatalogueEntry* e = Find(EntryKind::ClassMethod, decl, cls);
  // A class method wins over a graphics method of the same declaration; for the latter `instance`
  // is the graphics reference.
  if (!e) e = Find(EntryKind::GraphicsMethod, decl);
  if (!e) return NotFound();
  return Call(*e, instance, args);
}

// A raised exception reaches the caller once the plugin function has returned.
void Host::Impl::DeliverException(CallResult& result) {
  if (!pendingException) return;
  Ref ex = pendingException;
  // Cleared before the release below, so the host no longer points at an object that may be gone,
  // and the next call does not report this exception again.
  pendingException = 0;
  result.raised = true;
  if (auto* o = As<ExceptionObject>(ex, Kind::Exception)) {
    result.exceptionClass = o->className;
    result.exceptionMessage = o->message ? StringBytes(o->message) : std::string();
  }
  // Last, because the class name and message are copied out of the object first.
  Release(ex, "delivered exception");
}

// An unknown instance or property gives a Value of type None.
Value Host::GetProperty(Ref instance, const std::string& name) {
  auto* inst = impl_->As<InstanceObject>(instance, Kind::Instance);
  if (!inst) return Value{};
  const CatalogueEntry* e = impl_->FindProperty(inst->cls, name);
  if (!e) return Value{};
  if (!e->standardGetter) {
    Slot s[2] = {{false, instance, 0}, {false, 0, 0}};
    return ValueOf(InvokeSlots(e->function, ReturnOf(e->decl.result), s, 2), e->decl.result);
  }
  // A standard property lives in the instance's own memory: with dataOffset 16 and parameter 8, at
  // byte 24. SetProperty finds it the same way.
  std::uint8_t* field = inst->memory.get() + inst->cls->dataOffset + e->parameter;
  Value v;
  v.type = e->decl.result;
  if (e->decl.result == ParamType::Double)
    std::memcpy(&v.d, field, sizeof v.d);
  else if (IsObjectType(e->decl.result)) {
    std::memcpy(&v.ref, field, sizeof v.ref);
    if (v.ref) impl_->AddRef(v.ref, "property read");  // the reader owns what it gets
  } else
    std::memcpy(&v.i, field, sizeof v.i);
  return v;
}

bool Host::SetProperty(Ref instance, const std::string& name, Value v) {
  auto* inst = impl_->As<InstanceObject>(instance, Kind::Instance);
  if (!inst) return false;
  const CatalogueEntry* e = impl_->FindProperty(inst->cls, name);
  if (!e) return false;
  if (!e->standardSetter) {
    Slot s[3] = {{false, instance, 0}, {false, 0, 0}, SlotOf(v, e->decl.result)};
    InvokeSlots(e->setter, ReturnKind::Void, s, 3);
    return true;
  }
  std::uint8_t* field = inst->memory.get() + inst->cls->dataOffset + e->parameter;
  if (e->decl.result == ParamType::Double)
    std::memcpy(field, &v.d, sizeof v.d);
  else if (IsObjectType(e->decl.result)) {
    Ref old;
    std::memcpy(&old, field, sizeof old);
    // The new reference is taken before the old one is dropped: assigning the object already held,
    // with a count of 1, would otherwise destroy it midway.
    if (v.ref) impl_->AddRef(v.ref, "property write");
    std::memcpy(field, &v.ref, sizeof v.ref);
    if (old) impl_->Release(old, "property write");
  } else
    std::memcpy(field, &v.i, sizeof v.i);
  return true;
}

}  // namespace xkvhost
