/*
 * Runs PDFium's wasm2c module inside the process and supplies the functions it imports. Start
 * prepares the runtime, instantiates the module and initialises it through Call, whose guarded
 * sets the jump target that wasm_rt_trap returns to. While module code runs, it calls back into
 * the extern "C" functions, which find their PdfiumInstance through the import object's self
 * pointer and reach linear memory through mem. Module longjmps travel separately, over a chain of
 * SjljFrame records headed by sjljTop. A trap abandons all of those frames and marks the instance
 * broken, so guarded refuses later calls.
 */
#include "pdfrender/wasm_host.h"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "pdfrender/linear_memory.h"
#include "wasm-rt-impl.h"

namespace qb::pdfrender {

// One setjmp/longjmp landing pad of an emscripten invoke_* trampoline.
struct PdfiumInstance::SjljFrame {
  // Frames live on the host stack inside invoke and are linked through prev, so nested trampolines
  // unwind innermost first. depth is the runtime's call depth on entry, put back after a longjmp.
  jmp_buf buf;
  SjljFrame* prev;
  uint32_t depth;
};

namespace {

constexpr uint64_t kPageSize = 65536;
// The system's memory page on x86-64 Linux and Windows.
constexpr uintptr_t kSystemPage = 4096;
// Emscripten's errno numbers (musl's wasm layout), negated by the syscalls.
constexpr uint32_t kEnoent = 44;
constexpr uint32_t kEnosys = 52;
constexpr uint32_t kWasiBadf = 8;
constexpr uint32_t kWasiSpipe = 70;
// Also bounds the type arrays, which callTable indexes by argument count. Raise it before adding a
// trampoline with more than ten arguments.
constexpr int kMaxInvokeParams = 10;

// Registered types of table functions taking N i32 parameters, returning
// nothing or one i32; invoke_* checks a table entry against them.
uint32_t gVoidTypes[kMaxInvokeParams + 1];
uint32_t gI32Types[kMaxInvokeParams + 1];

// Fills both type arrays for every parameter count in I. The result type follows the parameters:
// for kN = 2 the second call registers (2, 1, I32, I32, I32).
template <size_t... I>
void registerTypes(std::index_sequence<I...>) {
  // The count arrives as an integral_constant because kN has to be a compile-time value to build
  // the inner sequence.
  auto one = [](auto n) {
    constexpr size_t kN = decltype(n)::value;
    [&]<size_t... J>(std::index_sequence<J...>) {
      gVoidTypes[kN] = wasm_rt_register_func_type(kN, 0, ((void)J, WASM_RT_I32)...);
      gI32Types[kN] = wasm_rt_register_func_type(kN, 1, ((void)J, WASM_RT_I32)..., WASM_RT_I32);
    }
    (std::make_index_sequence<kN>());
  };
  (one(std::integral_constant<size_t, I>()), ...);
}

PdfiumInstance* self(Z_env_instance_t* env) {
  return env->self;
}
PdfiumInstance* self(Z_wasi_snapshot_preview1_instance_t* wasi) {
  return wasi->self;
}

// A pointer to n bytes of linear memory at addr; traps when out of range.
// Valid only until the module runs again.
uint8_t* mem(PdfiumInstance* p, uint32_t addr, uint64_t n) {
  wasm_rt_memory_t& m = p->Module()->w2c_memory;
  // n is 64-bit, so the sum cannot wrap at 4 GiB: addr 0xFFFFFFFF with n = 4 gives 0x100000003 and
  // traps.
  if (addr + n > m.size) wasm_rt_trap(WASM_RT_TRAP_OOB);
  return m.data + addr;
}

void store32(PdfiumInstance* p, uint32_t addr, uint32_t v) {
  // memcpy lets addr be unaligned, which a direct uint32_t store would not allow.
  std::memcpy(mem(p, addr, 4), &v, 4);
}

uint32_t load32(PdfiumInstance* p, uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, mem(p, addr, 4), 4);
  return v;
}

// Repeats the checks of a wasm call_indirect before leaving typed code: index in range, entry not
// null, signature equal. Two u32 arguments with a u32 result, for example, must match
// gI32Types[2].
template <class R, class... A>
R callTable(PdfiumInstance* p, uint32_t index, A... args) {
  constexpr size_t kN = sizeof...(A);
  const wasm_rt_funcref_table_t& t = p->Module()->w2c___indirect_function_table;
  uint32_t want = std::is_void_v<R> ? gVoidTypes[kN] : gI32Types[kN];
  if (index >= t.size || t.data[index].func == nullptr || t.data[index].func_type != want) {
    wasm_rt_trap(WASM_RT_TRAP_CALL_INDIRECT);
  }
  // The entry carries its own module instance, which generated functions take as their first
  // argument.
  auto fn = reinterpret_cast<R (*)(Z_pdfium_instance_t*, A...)>(t.data[index].func);
  return fn(static_cast<Z_pdfium_instance_t*>(t.data[index].module_instance), args...);
}

// Emscripten's setjmp/longjmp support: invoke_* calls a table function and,
// when the module longjmps out of it (_emscripten_throw_longjmp), lands here,
// restores the module's stack and tells the module through setThrew. Only plain
// values live in this frame, since longjmp skips destructors.
template <class R, class... A>
R invoke(Z_env_instance_t* env, uint32_t index, A... args) {
  PdfiumInstance* p = self(env);
  Z_pdfium_instance_t* m = p->Module();
  // Read before setjmp and not changed afterwards, so the value is still defined when longjmp
  // returns here.
  uint32_t sp = Z_pdfiumZ_emscripten_stack_get_current(m);
  PdfiumInstance::SjljFrame frame;
  frame.prev = p->sjljTop;
  frame.depth = wasm_rt_call_stack_depth;
  // Has to be linked before callTable runs, or a longjmp from the callee would land in an outer
  // trampoline.
  p->sjljTop = &frame;
  if (setjmp(frame.buf) == 0) {
    if constexpr (std::is_void_v<R>) {
      callTable<void>(p, index, args...);
      // Unlink on normal return too; otherwise sjljTop would point into a dead stack frame.
      p->sjljTop = frame.prev;
      return;
    } else {
      R r = callTable<R>(p, index, args...);
      p->sjljTop = frame.prev;
      return r;
    }
  }
  // The functions longjmp skipped never decremented the call depth.
  p->sjljTop = frame.prev;
  wasm_rt_call_stack_depth = frame.depth;
  Z_pdfiumZ__emscripten_stack_restore(m, sp);
  Z_pdfiumZ_setThrew(m, 1, 0);
  // The 0 is only a filler, since the callee produced no result; the flag set by setThrew is what
  // marks the longjmp.
  if constexpr (!std::is_void_v<R>) return 0;
}

// Joins the two halves of the module's signed 64-bit time and writes ten consecutive i32 fields,
// 40 bytes, at tmPtr. With hi = 0 and lo = 86400 the result is 2 January 1970: tm_mday 2, tm_mon
// 0, tm_year 70, tm_yday 1. The closing zeros are the daylight-saving flag and the UTC offset in
// musl's layout.
void fillTm(PdfiumInstance* p, uint32_t lo, uint32_t hi, uint32_t tmPtr) {
  auto t = static_cast<std::time_t>(static_cast<int64_t>((uint64_t{hi} << 32) | lo));
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  const int fields[] = {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                        tm.tm_year, tm.tm_wday, tm.tm_yday, 0,          0};
  for (int i = 0; i < 10; i++) store32(p, tmPtr + 4 * i, static_cast<uint32_t>(fields[i]));
}

std::string trapText(int trap) {
  switch (trap) {
    case WASM_RT_TRAP_OOB:
      return "out-of-bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW:
      return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return "integer division by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return "invalid conversion to integer";
    // Also reached by failed assertions and by a longjmp with no landing pad, since those host
    // functions raise the same trap.
    case WASM_RT_TRAP_UNREACHABLE:
      return "abort";
    case WASM_RT_TRAP_CALL_INDIRECT:
      return "invalid indirect call";
    case WASM_RT_TRAP_EXHAUSTION:
      return "call stack exhausted";
    default:
      return "trap " + std::to_string(trap);
  }
}

}  // namespace

base::Error InitPdfiumRuntime() {
  static std::once_flag once;
  // The type ids must exist before the first invoke_* call, because callTable compares table
  // entries with them.
  std::call_once(once, [] {
    wasm_rt_init();
    Z_pdfium_init_module();
    registerTypes(std::make_index_sequence<kMaxInvokeParams + 1>());
  });
  return base::Error();
}

PdfiumInstance::PdfiumInstance() {
  // The import objects point back at this instance, which stays correct because the class can be
  // neither copied nor moved.
  env_.self = this;
  wasi_.self = this;
}

PdfiumInstance::~PdfiumInstance() {
  // Start sets the flag after instantiation, so an object that never got that far is not freed as
  // a module.
  if (instantiated_) Z_pdfium_free(&module_);
}

base::Result<std::unique_ptr<PdfiumInstance>> PdfiumInstance::Start() {
  if (auto err = InitPdfiumRuntime()) return err;
  std::unique_ptr<PdfiumInstance> p(new PdfiumInstance());
  Z_pdfium_instantiate(&p->module_, &p->env_, &p->wasi_);
  p->instantiated_ = true;
  Z_pdfium_instance_t* m = &p->module_;
  // The order matters: constructors need the module's stack, and FPDF_InitLibrary needs
  // constructed globals. The lambda captures a raw pointer only, since a trap skips destructors.
  // If a step traps, p is destroyed on return and the caller gets just the error.
  base::Error err = p->Call([m] {
    Z_pdfiumZ_emscripten_stack_init(m);
    Z_pdfiumZ___wasm_call_ctors(m);
    Z_pdfiumZ_FPDF_InitLibrary(m);
  });
  if (err) return err;
  return p;
}

// Type-erased body of Call. Do not nest it: wasm_rt_jmp_buf is shared, so a Call made inside fn
// would leave the jump target aimed at a frame that has already returned.
base::Error PdfiumInstance::guarded(void (*fn)(void*), void* arg) {
  if (broken_) return base::Error::New("pdfium instance unusable after a fault");
  sjljTop = nullptr;
  WASM_RT_SAVE_STACK_DEPTH();
  wasm_rt_set_unwind_target(&wasm_rt_jmp_buf);
  // wasm_rt_trap jumps back here with the trap code, the call depth restored.
  int trap = WASM_RT_SETJMP(wasm_rt_jmp_buf);
  if (trap == 0) {
    fn(arg);
    return base::Error();
  }
  // Nothing clears this flag, so every later Call fails at the first check. sjljTop is reset
  // because the trampolines it pointed to were skipped by the jump.
  broken_ = true;
  sjljTop = nullptr;
  return base::Error::WithDetail("pdfium fault: " + trapText(trap),
                                 std::make_shared<PdfiumTrap>(trap));
}

bool PdfiumInstance::CopyIn(uint64_t addr, const void* src, size_t n) {
  if (addr + n > module_.w2c_memory.size) return false;
  // With n = 0 the copy is skipped, so src may then be null.
  if (n > 0) std::memcpy(module_.w2c_memory.data + addr, src, n);
  return true;
}

bool PdfiumInstance::CopyOut(uint64_t addr, size_t n, void* dst) const {
  if (addr + n > module_.w2c_memory.size) return false;
  if (n > 0) std::memcpy(dst, module_.w2c_memory.data + addr, n);
  return true;
}

bool PdfiumInstance::Fill(uint64_t addr, uint8_t value, size_t n) {
  if (addr + n > module_.w2c_memory.size) return false;
  if (n > 0) std::memset(module_.w2c_memory.data + addr, value, n);
  return true;
}

void PdfiumInstance::Discard(uint64_t addr, size_t n) {
  // An out-of-range request is silently ignored.
  if (addr + n > module_.w2c_memory.size) return;
  // Only whole system pages go; the partial pages at either end stay.
  const auto start = reinterpret_cast<uintptr_t>(module_.w2c_memory.data + addr);
  // Rounds the start up and the end down. With start 4352 and n 10000, first is 8192 and last is
  // 12288, so one page goes. With n 100, last is 4096, below first, and the comparison stops the
  // unsigned subtraction from wrapping.
  const uintptr_t first = (start + kSystemPage - 1) / kSystemPage * kSystemPage;
  const uintptr_t last = (start + n) / kSystemPage * kSystemPage;
  if (last > first) DiscardAddressSpace(reinterpret_cast<uint8_t*>(first), last - first);
}

uint8_t* PdfiumInstance::Bytes(uint64_t addr, size_t n) {
  // A range may end exactly at the memory's end, so n = 0 at that address still yields a non-null
  // pointer.
  if (addr + n > module_.w2c_memory.size) return nullptr;
  return module_.w2c_memory.data + addr;
}

uint64_t PdfiumInstance::MemorySize() const {
  return module_.w2c_memory.size;
}

}  // namespace qb::pdfrender

using namespace qb::pdfrender;  // NOLINT: the host functions below live at global scope

// Host functions the module imports. PDFium has no files and no environment
// here; whatever it prints is discarded.
extern "C" {

// In the invoke_* names the first letter is the result (v for none, i for u32) and each further i
// is one u32 argument. The table index comes before those arguments.
void Z_envZ_invoke_v(Z_env_instance_t* e, u32 i) {
  invoke<void>(e, i);
}
void Z_envZ_invoke_vi(Z_env_instance_t* e, u32 i, u32 a) {
  invoke<void>(e, i, a);
}
void Z_envZ_invoke_vii(Z_env_instance_t* e, u32 i, u32 a, u32 b) {
  invoke<void>(e, i, a, b);
}
void Z_envZ_invoke_viii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c) {
  invoke<void>(e, i, a, b, c);
}
void Z_envZ_invoke_viiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c, u32 d) {
  invoke<void>(e, i, a, b, c, d);
}
void Z_envZ_invoke_viiiiiiiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c, u32 d, u32 f, u32 g,
                              u32 h, u32 j, u32 k) {
  invoke<void>(e, i, a, b, c, d, f, g, h, j, k);
}
u32 Z_envZ_invoke_ii(Z_env_instance_t* e, u32 i, u32 a) {
  return invoke<u32>(e, i, a);
}
u32 Z_envZ_invoke_iii(Z_env_instance_t* e, u32 i, u32 a, u32 b) {
  return invoke<u32>(e, i, a, b);
}
u32 Z_envZ_invoke_iiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c) {
  return invoke<u32>(e, i, a, b, c);
}
u32 Z_envZ_invoke_iiiii(Z_env_instance_t* e, u32 i, u32 a, u32 b, u32 c, u32 d) {
  return invoke<u32>(e, i, a, b, c, d);
}

// Jumps to the innermost active invoke, which unlinks itself and resumes the module. Without one
// there is nowhere to land, so the call traps instead.
void Z_envZ__emscripten_throw_longjmp(Z_env_instance_t* e) {
  PdfiumInstance* p = self(e);
  if (p->sjljTop == nullptr) wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
  longjmp(p->sjljTop->buf, 1);
}

void Z_envZ__abort_js(Z_env_instance_t*) {
  wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}

// The arguments are ignored, so the caller sees only the generic "abort" text.
void Z_envZ___assert_fail(Z_env_instance_t*, u32, u32, u32, u32) {
  wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}

void Z_envZ__emscripten_memcpy_js(Z_env_instance_t* e, u32 dest, u32 src, u32 n) {
  PdfiumInstance* p = self(e);
  // Both ranges are checked before a byte is written, and memmove tolerates overlap.
  uint8_t* to = mem(p, dest, n);
  std::memmove(to, mem(p, src, n), n);
}

// Grows linear memory the way emscripten's JavaScript runtime does: by at
// least 20% (at most 96 MiB over the request), retrying smaller steps, never
// past the module's maximum (2 GiB).
u32 Z_envZ_emscripten_resize_heap(Z_env_instance_t* e, u32 requested) {
  wasm_rt_memory_t* m = &self(e)->Module()->w2c_memory;
  uint64_t oldSize = m->size;
  uint64_t maxSize = uint64_t{m->max_pages} * kPageSize;
  if (requested <= oldSize) return 1;
  if (requested > maxSize) return 0;
  // The extra growth shrinks from 20% to 10% to 5%. From 100 MiB with 101 MiB requested, the tries
  // are 120, 110 and 105 MiB; the first adds 320 pages.
  for (int cutDown = 1; cutDown <= 4; cutDown *= 2) {
    uint64_t over = oldSize + oldSize / (5 * cutDown);
    over = std::min<uint64_t>(over, uint64_t{requested} + 96 * 1024 * 1024);
    uint64_t newSize = std::max<uint64_t>(requested, over);
    // maxSize is a whole number of pages, so the clamp keeps newSize page-aligned.
    newSize = std::min(maxSize, (newSize + kPageSize - 1) / kPageSize * kPageSize);
    auto delta = static_cast<uint32_t>((newSize - oldSize) / kPageSize);
    // wasm_rt_grow_memory returns the former page count, or UINT32_MAX on failure.
    if (wasm_rt_grow_memory(m, delta) != UINT32_MAX) return 1;
  }
  return 0;
}

f64 Z_envZ_emscripten_date_now(Z_env_instance_t*) {
  using namespace std::chrono;
  return static_cast<f64>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The module lives in UTC.
void Z_envZ__tzset_js(Z_env_instance_t* e, u32 timezone, u32 daylight, u32 stdName, u32 dstName) {
  PdfiumInstance* p = self(e);
  store32(p, timezone, 0);
  store32(p, daylight, 0);
  // Four bytes include the terminating NUL.
  std::memcpy(mem(p, stdName, 4), "UTC", 4);
  std::memcpy(mem(p, dstName, 4), "UTC", 4);
}
void Z_envZ__gmtime_js(Z_env_instance_t* e, u32 lo, u32 hi, u32 tm) {
  fillTm(self(e), lo, hi, tm);
}
// Same as gmtime, matching the zero offset that _tzset_js reports.
void Z_envZ__localtime_js(Z_env_instance_t* e, u32 lo, u32 hi, u32 tm) {
  fillTm(self(e), lo, hi, tm);
}

u32 Z_envZ___syscall_openat(Z_env_instance_t*, u32, u32, u32, u32) {
  // Unsigned negation: the module receives 4294967252 and reads it as -44.
  return -kEnoent;
}
u32 Z_envZ___syscall_stat64(Z_env_instance_t*, u32, u32) {
  return -kEnoent;
}
u32 Z_envZ___syscall_lstat64(Z_env_instance_t*, u32, u32) {
  return -kEnoent;
}
u32 Z_envZ___syscall_newfstatat(Z_env_instance_t*, u32, u32, u32, u32) {
  return -kEnoent;
}
u32 Z_envZ___syscall_fstat64(Z_env_instance_t*, u32, u32) {
  return -kEnosys;
}
u32 Z_envZ___syscall_fcntl64(Z_env_instance_t*, u32, u32, u32) {
  return -kEnosys;
}
u32 Z_envZ___syscall_ioctl(Z_env_instance_t*, u32, u32, u32) {
  return -kEnosys;
}
u32 Z_envZ___syscall_ftruncate64(Z_env_instance_t*, u32, u32, u32) {
  return -kEnosys;
}
u32 Z_envZ___syscall_getdents64(Z_env_instance_t*, u32, u32, u32) {
  return -kEnosys;
}
u32 Z_envZ___syscall_unlinkat(Z_env_instance_t*, u32, u32, u32) {
  return -kEnosys;
}
u32 Z_envZ___syscall_rmdir(Z_env_instance_t*, u32) {
  return -kEnosys;
}

// Claims every byte as written so that the module's stdio does not retry the rest. Each iovec
// takes 8 bytes with its length at offset 4, so lengths 10 and 5 report 15.
u32 Z_wasi_snapshot_preview1Z_fd_write(Z_wasi_snapshot_preview1_instance_t* w, u32, u32 iovs,
                                       u32 count, u32 written) {
  PdfiumInstance* p = self(w);
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; i++) total += load32(p, iovs + 8 * i + 4);
  store32(p, written, total);
  return 0;
}
u32 Z_wasi_snapshot_preview1Z_fd_read(Z_wasi_snapshot_preview1_instance_t*, u32, u32, u32, u32) {
  // WASI error codes are returned as positive values, unlike the negated syscall results above.
  return kWasiBadf;
}
u32 Z_wasi_snapshot_preview1Z_fd_seek(Z_wasi_snapshot_preview1_instance_t*, u32, u32, u32, u32,
                                      u32) {
  return kWasiSpipe;
}
u32 Z_wasi_snapshot_preview1Z_fd_close(Z_wasi_snapshot_preview1_instance_t*, u32) {
  return 0;
}
u32 Z_wasi_snapshot_preview1Z_fd_sync(Z_wasi_snapshot_preview1_instance_t*, u32) {
  return 0;
}
// Reports zero variables and zero bytes, which leaves environ_get nothing to write.
u32 Z_wasi_snapshot_preview1Z_environ_sizes_get(Z_wasi_snapshot_preview1_instance_t* w, u32 count,
                                                u32 size) {
  store32(self(w), count, 0);
  store32(self(w), size, 0);
  return 0;
}
u32 Z_wasi_snapshot_preview1Z_environ_get(Z_wasi_snapshot_preview1_instance_t*, u32, u32) {
  return 0;
}

}  // extern "C"
