// What REALPluginMain registers: classes with their properties and methods,
// class extensions and global methods, read from the plugin's records into
// the catalogue, and the lookups over it.
#include "base/text.h"
#include "host/host_impl.h"

namespace xkvhost {
namespace {
// Turns the word records that a plugin passes at registration into catalogue entries and answers
// searches over them. RegisterClass stores a PluginClass, then adds entries for the class, its
// properties and its methods; extensions and global methods go straight to AddMethodEntries. Text
// reads a record's string words, with null as the empty string. Bad records are reported through
// Error, and an entry whose declaration or type cannot be parsed is skipped while the rest go on.
const char* Text(Word w) { return w ? reinterpret_cast<const char*>(w) : ""; }
}  // namespace

void Host::Impl::AddMethodEntries(const Word* methods, Word count, EntryKind kind, PluginClass* cls,
                                  const std::string& className) {
  for (Word i = 0; methods && i < count; ++i) {
    // A method record is four words: function, setter, declaration text and flags.
    const Word* m = methods + 4 * i;
    std::string error;
    auto decl = ParseDeclaration(Text(m[2]), &error);
    if (!decl) {
      Error("unreadable declaration \"" + std::string(Text(m[2])) + "\": " + error);
      continue;
    }
    CatalogueEntry e{kind, className, *decl};
    e.function = reinterpret_cast<void*>(m[0]);
    e.setter = reinterpret_cast<void*>(m[1]);
    e.cls = cls;
    // Flags other than 0 are reported, but the entry is still kept.
    if (m[3] != 0) Error("method record flags are not 0: " + decl->text);
    catalogue.push_back(std::move(e));
  }
}

void Host::Impl::RegisterClass(Word* record, bool extension) {
  if (!record) return;
  if (record[0] != 9) Error("class record version is not 9");
  const std::string name = Text(record[1]);
  if (extension) {
    // Names are compared exactly, including case; any other class name is reported and adds
    // nothing.
    EntryKind kind = name == "Picture"    ? EntryKind::PictureMethod
                     : name == "graphics" ? EntryKind::GraphicsMethod
                                          : EntryKind::Global;
    if (kind == EntryKind::Global) {
      Error("extension of an unknown host class " + name);
      return;
    }
    AddMethodEntries(reinterpret_cast<const Word*>(record[9]), record[10], kind, nullptr, name);
    return;
  }
  auto cls = std::make_unique<PluginClass>();
  cls->name = name;
  cls->record = record;
  cls->dataSize = record[3];
  cls->constructor = reinterpret_cast<void*>(record[5]);
  cls->destructor = reinterpret_cast<void*>(record[6]);
  cls->dataOffset = options.instanceDataOffset;
  record[4] = cls->dataOffset;  // where every function of the class finds its record
  // Taken before the move. The vector holds unique_ptrs, so this pointer stays good when later
  // classes make it grow.
  PluginClass* c = cls.get();
  classes.push_back(std::move(cls));
  CatalogueEntry ce{EntryKind::Class, name, Declaration{name, name, {}, ParamType::None}};
  ce.cls = c;
  catalogue.push_back(ce);
  const Word* props = reinterpret_cast<const Word*>(record[7]);
  for (Word i = 0; props && i < record[8]; ++i) {
    // A property record is ten words, of which 1 is the name, 2 the type, 4 the getter, 5 the
    // setter and 6 the parameter.
    const Word* p = props + 10 * i;
    auto type = ParseType(Text(p[2]));
    if (!type) {
      Error("property " + std::string(Text(p[1])) + " has an unknown type");
      continue;
    }
    CatalogueEntry e{EntryKind::Property, name, Declaration{Text(p[1]), Text(p[1]), {}, *type}};
    e.typeText = Text(p[2]);
    // A word of all ones in place of a function address marks a standard accessor, for which the
    // entry keeps a null pointer and sets a flag.
    constexpr Word kStandard = ~Word{0};
    e.standardGetter = p[4] == kStandard;
    e.standardSetter = p[5] == kStandard;
    e.function = e.standardGetter ? nullptr : reinterpret_cast<void*>(p[4]);
    e.setter = e.standardSetter ? nullptr : reinterpret_cast<void*>(p[5]);
    e.parameter = p[6];
    e.cls = c;
    // For a standard accessor the parameter is an offset into the instance record. A Double at
    // offset 20 of a 24-byte record ends at 28 and is reported, though the entry is still added.
    if ((e.standardGetter || e.standardSetter) &&
        p[6] + (*type == ParamType::Double ? 8 : sizeof(Word)) > c->dataSize)
      Error("property " + e.decl.name + " lies outside the instance record");
    catalogue.push_back(std::move(e));
  }
  AddMethodEntries(reinterpret_cast<const Word*>(record[9]), record[10], EntryKind::ClassMethod, c,
                   name);
}

// A global method has the same four-word record, so it is read as a list of one.
void Host::Impl::RegisterGlobal(const Word* record) {
  if (!record) return;
  AddMethodEntries(record, 1, EntryKind::Global, nullptr, "");
}

PluginClass* Host::Impl::Class(const std::string& name) const {
  for (const auto& c : classes)
    if (c->name == name) return c.get();
  return nullptr;
}

// Compares the class by pointer, so properties of the same name in other classes do not match.
const CatalogueEntry* Host::Impl::FindProperty(const PluginClass* cls,
                                               const std::string& name) const {
  for (const CatalogueEntry& e : catalogue)
    if (e.kind == EntryKind::Property && e.cls == cls && e.decl.name == name) return &e;
  return nullptr;
}

const std::vector<CatalogueEntry>& Host::Catalogue() const { return impl_->catalogue; }

// Needs the exact declaration text; an empty className matches entries of any class. The first
// match in order of registration wins.
const CatalogueEntry* Host::Find(EntryKind kind, const std::string& declaration,
                                 const std::string& className) const {
  for (const CatalogueEntry& e : impl_->catalogue)
    if (e.kind == kind && e.decl.text == declaration &&
        (className.empty() || e.className == className))
      return &e;
  return nullptr;
}

// Properties are left out. The pointers lead into the catalogue's vector, so a later registration
// can make them stale.
std::vector<const CatalogueEntry*> Host::FindByName(const std::string& name) const {
  std::vector<const CatalogueEntry*> out;
  for (const CatalogueEntry& e : impl_->catalogue)
    if (e.kind != EntryKind::Property && xkv::base::SameText(e.decl.name, name)) out.push_back(&e);
  return out;
}

PluginClass* Host::Class(const std::string& name) { return impl_->Class(name); }

std::string CatalogueEntry::Line() const {
  switch (kind) {
    case EntryKind::Class:
      return "class " + className;
    case EntryKind::Property:
      return "property " + className + "." + decl.name + " as " + typeText;
    case EntryKind::ClassMethod:
      return "method " + className + "." + decl.text;
    case EntryKind::GraphicsMethod:
      return "graphics " + decl.text;
    case EntryKind::PictureMethod:
      return "Picture " + decl.text;
    case EntryKind::Global:
      return "global " + decl.text;
  }
  return {};
}

}  // namespace xkvhost
