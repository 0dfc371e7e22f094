// The JSON helpers every decoder of outside input is built on.
#include "base/json.h"
#include "fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)base::ParseFirstJSON(text);
  auto v = base::ParseJSON(text);
  if (!v.ok()) return 0;

  // Whatever was read is written back (compactly, as an envelope's data is)
  // as JSON that reads again.
  if (!base::ParseJSON(base::EncodeJSON(*v)).ok()) __builtin_trap();
  (void)base::DescribeJSONValue(*v);
  (void)base::FindMember(*v, "type");

  std::string s;
  std::optional<std::string> os;
  int64_t i64 = 0;
  int i = 0;
  bool b = false;
  std::optional<base::Json> obj;
  (void)base::DecodeObject(*v, "Record",
                           {{"s", base::Into(&s)},
                            {"os", base::Into(&os)},
                            {"i64", base::Into(&i64)},
                            {"i", base::Into(&i)},
                            {"b", base::Into(&b)},
                            {"obj", base::IntoObject(&obj)}});
  return 0;
}
