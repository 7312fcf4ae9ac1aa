// REALPluginMain: call order, the records it registers, and the guard that
// every registered function is entered through.
#include <algorithm>
#include <map>
#include <new>

#include "interface/method_notes.h"
#include "interface/registration.h"

#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// Checks what the plugin registers at startup by running its entry point under the fixture's host
// and reading back the call log, the catalogue and the class records. The fixture leaves the entry
// point uncalled, so each test can first record calls or withhold services and then call
// CallPluginMain itself. The notes tests hold the catalogue against the notes tables. The guard
// test needs no host: it passes a small local function through the Guarded wrapper.
class StartupTest : public FreshHostTest {
 protected:
  HostOptions Options() override {
    HostOptions o = FreshHostTest::Options();
    o.callMain = false;
    return o;
  }
};

TEST_F(StartupTest, RegistersVersionMoviesClassesGraphicsPictureThenGlobals) {
  // Recording has to be on before the entry point runs, since the whole order is read from the log
  // afterwards.
  H().Record(true);
  H().CallPluginMain();
  std::vector<std::string> names = H().CallNames();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "RegisterPluginVersion");
  EXPECT_EQ(H().Calls()[0].args[0], 9u);
  EXPECT_EQ(names[1], "REALenterMovies");
  // Classes, then graphics, then Picture, then the globals, nothing else.
  std::vector<std::string> rest;
  // Call names and call records run in parallel, so one index serves both. Joining them gives
  // strings such as "PluginRegisterClass:PictureSepiaXKV", which tell the service and its subject
  // together.
  for (std::size_t i = 2; i < names.size(); ++i)
    rest.push_back(names[i] + ":" + H().Calls()[i].text);
  std::size_t i = 0;
  std::vector<std::string> classes;
  // rfind with position 0 is a prefix test. The loop ends at the first call that is not a class,
  // so a class registered later lands in the tail and fails the method check there.
  while (i < rest.size() && rest[i].rfind("PluginRegisterClass:", 0) == 0)
    classes.push_back(rest[i++]);
  // The two extension reads below each advance i, so both i and i + 1 must exist.
  ASSERT_LT(i + 1, rest.size());
  EXPECT_EQ(rest[i++], "PluginRegisterClassExtension:graphics");
  EXPECT_EQ(rest[i++], "PluginRegisterClassExtension:Picture");
  for (; i < rest.size(); ++i) EXPECT_EQ(rest[i].rfind("PluginRegisterMethod:", 0), 0u) << rest[i];
  const std::vector<std::string> classOrder = {"PluginRegisterClass:PictureSepiaXKV",
                                               "PluginRegisterClass:PictureLut3DXKV"};
  EXPECT_EQ(classes, classOrder);
  EXPECT_EQ(H().pluginVersion(), 9);
  EXPECT_EQ(H().enterMoviesCalls(), 1u);
}

TEST_F(StartupTest, MissingRegistrationServicesAreSkipped) {
  H().Withhold("RegisterPluginVersion");
  H().Withhold("PluginRegisterClassExtension");
  H().Record(true);
  H().CallPluginMain();
  EXPECT_EQ(H().pluginVersion(), 0);
  for (const std::string& n : H().CallNames()) EXPECT_NE(n, "PluginRegisterClassExtension");
  for (const CatalogueEntry& e : H().Catalogue()) EXPECT_NE(e.kind, EntryKind::PictureMethod);
}

// Every registered entry has exactly one record in the notes beside the
// declarations and every record one entry; each notes file gives its entries
// in the order they are registered.
TEST_F(StartupTest, RegistersExactlyTheEntriesOfTheNotesInTheirOrder) {
  H().CallPluginMain();
  std::vector<std::string> lines;
  for (const CatalogueEntry& e : H().Catalogue()) lines.push_back(e.Line());
  EXPECT_TRUE(H().GetBooks().errors.empty()) << H().GetBooks().Report();
  std::map<std::string, int> registered, documented;
  for (const std::string& line : lines) ++registered[line];
  const std::vector<xkv::NotesFile> files = xkv::AllNotesFiles();
  ASSERT_FALSE(files.empty());
  for (const xkv::NotesFile& f : files) {
    std::vector<std::string> mine, theirs;
    for (const xkv::MethodNote& n : f.notes) {
      mine.push_back(n.line);
      ++documented[n.line];
    }
    // Keeps this file's entries in registration order: notes A, B against registrations B, X, A
    // give B, A and fail. A note with no entry fails here too, as its line is missing from theirs.
    for (const std::string& line : lines)
      if (std::find(mine.begin(), mine.end(), line) != mine.end()) theirs.push_back(line);
    EXPECT_EQ(mine, theirs) << f.path << " lists its entries out of registration order";
  }
  auto times = [](const std::map<std::string, int>& m, const std::string& line) {
    const auto it = m.find(line);
    return it == m.end() ? 0 : it->second;
  };
  // Each loop looks up the count on the other side. A line registered twice with one note passes
  // here and fails in the second loop, where the registered count is 2.
  for (const auto& [line, n] : registered)
    EXPECT_EQ(times(documented, line), 1) << "registered " << n << " time(s): " << line;
  for (const auto& [line, n] : documented)
    EXPECT_EQ(times(registered, line), 1) << "documented " << n << " time(s): " << line;
}

// A record's slider ranges and histogram blocks name parameters of its own
// entry: a numeric one (a property's range, the property), a byref memory
// block; a range that names nothing would never reach a control.
TEST_F(StartupTest, NotesNameParametersOfTheirEntries) {
  H().CallPluginMain();
  // Holds pointers to the notes, so files stays a named local that outlives the lookups below.
  std::map<std::string, const xkv::MethodNote*> notes;
  const std::vector<xkv::NotesFile> files = xkv::AllNotesFiles();
  for (const xkv::NotesFile& f : files)
    for (const xkv::MethodNote& n : f.notes) notes[n.line] = &n;
  auto numeric = [](ParamType t) { return t == ParamType::Integer || t == ParamType::Double; };
  int ranges = 0;
  for (const CatalogueEntry& e : H().Catalogue()) {
    const auto it = notes.find(e.Line());
    if (it == notes.end()) continue;
    for (const auto& [param, range] : it->second->ranges) {
      ++ranges;
      EXPECT_TRUE(range.min < range.max && range.step > 0) << e.Line() << ": " << param;
      // A property's range must carry the property's own name, and its result must be numeric. For
      // the other kinds a numeric parameter of that name is looked for instead.
      bool named = e.kind == EntryKind::Property && param == e.decl.name && numeric(e.decl.result);
      for (const Param& p : e.decl.params)
        named = named || (e.kind != EntryKind::Property && p.name == param && numeric(p.type));
      EXPECT_TRUE(named) << e.Line() << " has no numeric parameter " << param;
    }
    for (const auto& [param, counts] : it->second->histogram) {
      bool named = false;
      for (const Param& p : e.decl.params)
        named = named || (p.name == param && p.byref && p.type == ParamType::MemoryBlock);
      EXPECT_TRUE(named) << e.Line() << " has no byref memory block " << param;
    }
  }
  EXPECT_GT(ranges, 0);
}

TEST_F(StartupTest, SettersAndInstanceRecords) {
  H().CallPluginMain();
  std::vector<std::string> assignable;
  for (const CatalogueEntry& e : H().Catalogue())
    if (e.kind != EntryKind::Property && e.setter) assignable.push_back(e.decl.text);
  EXPECT_EQ(assignable,
            (std::vector<std::string>{
                "Table(r as integer, g as integer, b as integer, x as integer) as double",
                "EmbeddedMaskXKV(swap as boolean) as picture"}));
  // The classes' records were written with the host's instance-data offset.
  for (const char* cls : {"PictureSepiaXKV", "PictureLut3DXKV"}) {
    PluginClass* c = H().Class(cls);
    ASSERT_NE(c, nullptr) << cls;
    EXPECT_EQ(c->record[4], Word{16}) << cls;
  }
  // The expected size follows the build's word size: 64 bytes with 4-byte words, otherwise 72. A
  // change to the registered size has to be carried over here.
  EXPECT_EQ(H().Class("PictureSepiaXKV")->dataSize, sizeof(Word) == 4 ? 64u : 72u);
  EXPECT_EQ(H().Class("PictureLut3DXKV")->dataSize, sizeof(Word) == 4 ? 139992u : 140000u);
}

TEST_F(StartupTest, InversionIsRegisteredWithoutSetters) {
  H().CallPluginMain();
  int inverts = 0;
  for (const CatalogueEntry& e : H().Catalogue()) {
    if (e.decl.name == "InvertXKV") {
      ++inverts;
      EXPECT_EQ(e.kind, EntryKind::PictureMethod);
      EXPECT_EQ(e.setter, nullptr);
    }
  }
  // The match is on the bare name, so two entries that differ only in their parameters count
  // separately.
  EXPECT_EQ(inverts, 2);
}

// ---------------------------------------------------------------- the guard

using Result = xkv::ByrefResult<std::int32_t, -1>;
enum class Path { Writes, ReturnsEarly, ThrowsAfterWriting };

// A registered function's shape: a plain byref input and a byref result.
std::int32_t Guardee(Path path, std::int32_t* input, Result* result) {
  switch (path) {
    case Path::Writes:
      result->value = *input;
      return 1;
    case Path::ReturnsEarly:
      return 0;
    case Path::ThrowsAfterWriting:
      // Spoils the result before throwing: 0 differs from the failure value -1, so the test sees
      // whether that value is back in place after the exception.
      result->value = 0;
      throw std::bad_alloc();
  }
  return 0;
}

TEST(Guard, ByrefResultsHoldTheirFailureValueUnlessWritten) {
  struct Case {
    Path path;
    std::int32_t returned, result;
  };
  for (Case c : {Case{Path::Writes, 1, 5}, Case{Path::ReturnsEarly, 0, -1},
                 Case{Path::ThrowsAfterWriting, 0, -1}}) {
    std::int32_t input = 5;
    // 42 is neither the input nor the failure value, so an early return that leaves it in place is
    // caught.
    Result r{42};
    EXPECT_EQ(xkv::Guarded<&Guardee>::Call(c.path, &input, &r), c.returned) << int(c.path);
    EXPECT_EQ(r.value, c.result) << int(c.path);
    EXPECT_EQ(input, 5) << "a plain byref argument is not a result";
  }
  // The wrapper must also accept a null result. ReturnsEarly is the path to use, because Guardee
  // itself does not touch the pointer there.
  std::int32_t input = 5;
  EXPECT_EQ(xkv::Guarded<&Guardee>::Call(Path::ReturnsEarly, &input, nullptr), 0);
}

}  // namespace
}  // namespace xkvtest
