// Every registered picture operation on a large picture, next to the
// baseline of copying the same number of bytes (memcpy), in the same run.
// scripts/bench prints each operation's time as a ratio of that baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

using namespace xkvhost;

constexpr int kWidth = 2048, kHeight = 2048;  // 16 MiB at 32 bits

Host* g_host = nullptr;
Ref g_picture = 0;

std::uint32_t Pattern(int x, int y) {
  return static_cast<std::uint32_t>(x * 73 + y * 151 + 17) * 2654435761u;
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t n = std::size_t(kWidth) * kHeight * 4;
  std::vector<std::uint8_t> a(n, 1), b(n, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// The floor for an operation that returns a new picture: the host makes the
// picture (its first touch of fresh memory included) and the pixels are copied in.
void BM_NewPictureCopy(benchmark::State& state) {
  const std::size_t n = std::size_t(kWidth) * kHeight * 4;
  const std::uint8_t* src = g_host->Bits(g_picture);
  for (auto _ : state) {
    Obj p = g_host->NewPicture(kWidth, kHeight, 32);
    std::memcpy(g_host->Bits(p.get()), src, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// One call of a registered method, picture in, picture (or anything) out.
struct Op {
  const char* label;
  EntryKind kind;
  const char* declaration;
  std::vector<Value> args;
  bool selfIsPicture = true;
};

void RunOp(benchmark::State& state, const Op& op) {
  const CatalogueEntry* e = g_host->Find(op.kind, op.declaration);
  if (!e) {
    state.SkipWithError("not registered");
    return;
  }
  for (auto _ : state) {
    std::vector<Value> args = op.args;
    for (Value& v : args)
      if (v.type == ParamType::Picture && v.ref == 1) v.ref = g_picture;
    CallResult r = g_host->Call(*e, op.selfIsPicture ? g_picture : 0, args);
    if (IsObjectType(e->decl.result) && r.value.ref) g_host->Unlock(r.value.ref);
    for (std::size_t i = 0; i < args.size(); ++i)
      if (e->decl.params[i].byref && IsObjectType(args[i].type) && args[i].ref &&
          args[i].ref != op.args[i].ref)
        g_host->Unlock(args[i].ref);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

// A filter class's Run on the benchmark picture; the LUT holds the identity.
void RunClass(benchmark::State& state, const std::string& cls) {
  Obj inst = g_host->NewInstance(cls);
  if (!inst) {
    state.SkipWithError("not registered");
    return;
  }
  if (const CatalogueEntry* table = g_host->Find(
          EntryKind::ClassMethod,
          "Table(r as integer, g as integer, b as integer, x as integer) as double", cls)) {
    for (int r = 0; r < 16; ++r)
      for (int g = 0; g < 16; ++g)
        for (int b = 0; b < 16; ++b)
          for (int x = 0; x < 3; ++x)
            g_host->CallSetter(*table, inst.get(),
                               {Value::Int(r), Value::Int(g), Value::Int(b), Value::Int(x)},
                               Value::Dbl(17.0 * (x == 0   ? r
                                                  : x == 1 ? g
                                                           : b)));
  }
  g_host->SetProperty(inst.get(), "SourcePicture", Value::Object(g_picture));
  for (auto _ : state) g_host->CallMethod(cls, "Run as boolean", inst.get());
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

void RegisterOps() {
  for (const char* cls : {"PictureLut3DXKV", "PictureSepiaXKV"}) {
    benchmark::RegisterBenchmark(cls, [cls](benchmark::State& s) { RunClass(s, cls); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  const Value self = Value::Object(1);  // stands for the benchmark picture
  std::vector<Op> ops = {
      {"InvertXKV", EntryKind::PictureMethod, "InvertXKV as picture", {}},
      {"ChangeContrastXKV",
       EntryKind::PictureMethod,
       "ChangeContrastXKV(x as double) as picture",
       {Value::Dbl(0.5)}},
      {"ChangeBrightnessLinearXKV",
       EntryKind::PictureMethod,
       "ChangeBrightnessLinearXKV(x as double) as picture",
       {Value::Dbl(40)}},
      {"ChangeSaturationXKV",
       EntryKind::PictureMethod,
       "ChangeSaturationXKV(Amount as integer) as picture",
       {Value::Int(100)}},
      {"TintPictureXKV",
       EntryKind::Global,
       "TintPictureXKV(source as picture, GreyBase as color, SepiaBase as color) as picture",
       {self, Value::Col(0x4C961D), Value::Col(0xFFE0B0)},
       false},
      {"ReplaceColorXKV",
       EntryKind::PictureMethod,
       "ReplaceColorXKV(SearchColor as color, ReplaceWithColor as color) as picture",
       {Value::Col(0x102030), Value::Col(0xFFFFFF)}},
      {"MergePictureXKV",
       EntryKind::Global,
       "MergePictureXKV(source1 as picture, source2 as picture) as picture",
       {self, self},
       false},
      {"CountColorXKV",
       EntryKind::PictureMethod,
       "CountColorXKV(col as color) as integer",
       {Value::Col(0x102030)}},
      {"CountColorsXKV",
       EntryKind::PictureMethod,
       "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as "
       "memoryblock, byref count as integer)",
       {Value::Nil(ParamType::MemoryBlock), Value::Nil(ParamType::MemoryBlock),
        Value::Nil(ParamType::MemoryBlock), Value::Int(0)}},
      {"ScrollHorizontalXKV",
       EntryKind::PictureMethod,
       "ScrollHorizontalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as boolean",
       {Value::Int(3), Value::Bool(true), Value::Bool(false)}},
  };
  for (const Op& op : ops) {
    benchmark::RegisterBenchmark(op.label, [op](benchmark::State& s) { RunOp(s, op); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NewPictureCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  HostOptions options;
  options.newPictureFill = 0;  // sections start zeroed: no extra pass per new picture
  Host host(options);
  g_host = &host;
  Obj picture = host.MakePicture(kWidth, kHeight, 32, Pattern);
  g_picture = picture.get();
  RegisterOps();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
