// The LWM2M client core's TLV road: reading the Server instance /1/0 and an
// Access Control object of 50 instances as TLV (tree build from what exists
// and encoding) and writing the same TLV back (decoding and the checked
// write through the resource handlers), beside the same values kept in a
// std::map of paths to bytes with a direct TLV writer and reader. Prints
// the ratio of time per operation.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "lwm2m_codec.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "lwm2m_values.h"

namespace {

// Two shared function statics feed the timings: core() builds one filled client, and baseline()
// fills a map by parsing the TLV that this client encodes, so the client has to exist first. The
// read benchmarks encode from these stores, and the write benchmarks put the client's own TLV back
// into them, so the values stay the same from pass to pass. main checks that the client was built
// and that both sides encode to equal lengths before it starts timing.
constexpr int kAclInstances = 50;

// ---- the core ----------------------------------------------------------------------

struct Core {
  Core() {
    Lwm2mCorePort p = {};
    p.alloc = [](uint32_t n) { return std::malloc(n); };
    p.release = [](void *b) { std::free(b); };
    p.log = [](const char *, uint32_t, uint32_t, const char *, va_list) {};
    // A constant clock keeps the core's view of time the same in every run.
    p.now_ms = [] { return uint64_t{1700000000000}; };
    // The port carries the allocator, log and clock, so it is set before the client is created.
    Lwm2mCore_SetPort(&p);
    Lwm2mClientSetup setup = {0, nullptr, LWM2M_CT_TLV, LWM2M_CT_TLV, 0};
    context = Lwm2mCore_NewClient(&setup);
    lwm2mtest::ClientValues values = lwm2mtest::standard_values();
    for (int32_t i = 0; i < kAclInstances; i++) values.acl.push_back({i, 3, i, {{1, 7}, {2, 1}}, 1});
    // A null context short-circuits here, so fill() runs only on a client that exists; main stops
    // when ok is false.
    ok = context && lwm2mtest::fill(context, values);
  }
  ~Core() { Lwm2mCore_Free(context); }

  // Encodes the object or instance named by oir into out. Returns the encoder's result, a byte
  // count when positive, or -1 when the tree could not be built. The tree is built and deleted
  // inside the call, so both costs are part of the timing.
  int32_t read(const std::vector<int32_t> &oir, uint8_t *out, int32_t size) {
    Lwm2mTreeNode *tree = nullptr;
    int32_t n = -1;
    if (Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, context, 0, oir.data(), static_cast<int32_t>(oir.size())) ==
        LWM2M_RESULT_SUCCESS) {
      uint16_t used = 0;
      n = Lwm2mCore_SerialiseWithFallback(context, tree, LWM2M_CT_TLV, oir.data(), static_cast<int32_t>(oir.size()),
                                          &used, out, size, nullptr);
    }
    Lwm2mTreeNode_Delete(tree);
    return n;
  }

  // Decodes and writes a payload back over what is there (replacing).
  int32_t write(const std::vector<int32_t> &oir, const std::vector<uint8_t> &payload) {
    // Starts null because the delete below runs on the failure path too.
    Lwm2mTreeNode *tree = nullptr;
    int32_t rc = -1;
    if (Lwm2mCore_Deserialise(payload.data(), LWM2M_CT_TLV, context, oir.data(), static_cast<int32_t>(oir.size()),
                              static_cast<int32_t>(payload.size()), &tree) >= 0) {
      int32_t id = -1;
      // The root node's type picks the write call: a payload for {2} yields an object node, while
      // one for {1, 0} goes to the instance call, which also needs the object id from oir[0].
      rc = tree->type == LWM2M_NODE_OBJECT
               ? Lwm2mCore_WriteObject(context, tree, false, true, true, &id)
               : Lwm2mCore_WriteObjectInstance(context, tree, oir[0], false, true, true, &id, false, nullptr);
    }
    Lwm2mTreeNode_Delete(tree);
    return rc;
  }

  Lwm2mContext *context = nullptr;
  bool ok = false;
};

// Built on first use, which is main's check of ok, so no benchmark times the setup. baseline()
// calls this while building its map, so the client is finished before the map and destroyed after
// it.
Core &core() {
  static Core c;
  return c;
}

// ---- the baseline: paths to bytes ----------------------------------------------------

using Values = std::map<std::vector<int32_t>, std::vector<uint8_t>>;  // {o, i, r, ri} -> value

// Writes a TLV header and returns its size. The first byte holds the type in bits 7-6, the 16-bit
// id flag in bit 5, the count of length bytes in bits 4-3, and the length itself in bits 2-0 when
// it is at most 7. Type 0xC0, id 1, length 4 gives C4 01; type 0x00, id 300, length 200 gives 28
// 01 2C C8. Three length bytes are the most, so length must stay within 0xFFFFFF.
size_t put_header(uint8_t *p, uint8_t type, uint16_t id, size_t length) {
  size_t n = 0;
  const int lb = length <= 7 ? 0 : length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3;
  p[n++] = static_cast<uint8_t>(type | (id > 0xFF ? 0x20 : 0) | (lb << 3) | (lb ? 0 : length));
  if (id > 0xFF) p[n++] = static_cast<uint8_t>(id >> 8);
  p[n++] = static_cast<uint8_t>(id);
  for (int i = lb - 1; i >= 0; i--) p[n++] = static_cast<uint8_t>(length >> (8 * i));
  return n;
}

// Has to agree with put_header, because write_instance announces a body length from these sizes
// before it writes the body. Id 5 with length 300 takes 2 + 0 + 2 = 4 bytes.
size_t header_size(uint16_t id, size_t length) {
  return 2 + (id > 0xFF) + (length <= 7 ? 0 : length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3);
}

// The resources of one instance, from its entries in the map (resource
// instance -1 marks a single resource).
size_t write_instance(const Values &v, int32_t o, int32_t i, uint8_t *out) {
  size_t n = 0;
  auto it = v.lower_bound({o, i, -1, -1});
  while (it != v.end() && it->first[0] == o && it->first[1] == i) {
    const int32_t r = it->first[2];
    if (it->first[3] < 0) {
      n += put_header(out + n, 0xC0, static_cast<uint16_t>(r), it->second.size());
      std::memcpy(out + n, it->second.data(), it->second.size());
      n += it->second.size();
      ++it;
      continue;
    }
    // The header of a multiple resource precedes its instances and varies in size with their
    // total, so a first pass adds up the body. Two one-byte values with ids 1 and 2 make (2 + 1) +
    // (2 + 1) = 6, and the header's first byte becomes 0x86.
    size_t body = 0;
    for (auto j = it; j != v.end() && j->first[0] == o && j->first[1] == i && j->first[2] == r; ++j)
      body += header_size(static_cast<uint16_t>(j->first[3]), j->second.size()) + j->second.size();
    n += put_header(out + n, 0x80, static_cast<uint16_t>(r), body);
    // Advances the outer iterator itself, so it ends on the next resource and the outer loop goes
    // on from there.
    for (; it != v.end() && it->first[0] == o && it->first[1] == i && it->first[2] == r; ++it) {
      n += put_header(out + n, 0x40, static_cast<uint16_t>(it->first[3]), it->second.size());
      std::memcpy(out + n, it->second.data(), it->second.size());
      n += it->second.size();
    }
  }
  return n;
}

size_t write_object(const Values &v, int32_t o, uint8_t *out) {
  size_t n = 0;
  for (auto it = v.lower_bound({o, -1, -1, -1}); it != v.end() && it->first[0] == o;) {
    const int32_t i = it->first[1];
    // The instance is encoded aside because its header needs the length first. write_instance
    // takes no size, so one encoded instance has to fit in this buffer.
    uint8_t body[256];
    const size_t len = write_instance(v, o, i, body);
    n += put_header(out + n, 0x00, static_cast<uint16_t>(i), len);
    std::memcpy(out + n, body, len);
    n += len;
    while (it != v.end() && it->first[0] == o && it->first[1] == i) ++it;
  }
  return n;
}

// Decodes one header and returns its size, or 0 when the header or its value runs past size. The
// caller must pass at least one byte, which the pos < size loops ensure.
size_t read_tlv(const uint8_t *p, size_t size, uint8_t *type, uint16_t *id, size_t *length) {
  const int idb = (p[0] & 0x20) ? 2 : 1, lb = (p[0] >> 3) & 3;
  const size_t h = 1 + idb + lb;
  // Checked before the id and length bytes are touched, since only p[0] is known to exist so far.
  if (h > size) return 0;
  *type = p[0] & 0xC0;
  *id = idb == 2 ? static_cast<uint16_t>(p[1] << 8 | p[2]) : p[1];
  *length = lb ? 0 : (p[0] & 7u);
  // Length bytes come most significant first: 01 2C becomes 1 << 8 | 0x2C = 300.
  for (int i = 0; i < lb; i++) *length = *length << 8 | p[1 + idb + i];
  return h + *length <= size ? h : 0;
}

// Stores the resources of one instance in the map, replacing values under existing keys and
// leaving keys that the payload lacks. It stops with false at the first malformed or unexpected
// entry, and what was stored before that stays.
bool parse_instance(Values &v, int32_t o, int32_t i, const uint8_t *p, size_t size) {
  for (size_t pos = 0; pos < size;) {
    uint8_t type;
    uint16_t r;
    size_t len;
    const size_t h = read_tlv(p + pos, size - pos, &type, &r, &len);
    if (!h) return false;
    if (type == 0xC0) {
      v[{o, i, r, -1}].assign(p + pos + h, p + pos + h + len);
    } else if (type == 0x80) {
      // The inner entries are bounded by the end of this resource, not of the payload, so an
      // instance cannot run into the next resource. A body of length 0 adds no key.
      for (size_t q = pos + h; q < pos + h + len;) {
        uint8_t t;
        uint16_t ri;
        size_t l;
        const size_t hh = read_tlv(p + q, pos + h + len - q, &t, &ri, &l);
        if (!hh || t != 0x40) return false;
        v[{o, i, r, ri}].assign(p + q + hh, p + q + hh + l);
        q += hh + l;
      }
    } else {
      return false;
    }
    pos += h + len;
  }
  return true;
}

bool parse_object(Values &v, int32_t o, const uint8_t *p, size_t size) {
  for (size_t pos = 0; pos < size;) {
    uint8_t type;
    uint16_t i;
    size_t len;
    const size_t h = read_tlv(p + pos, size - pos, &type, &i, &len);
    // The instance parser gets only len bytes, which read_tlv has already checked against the rest
    // of the payload.
    if (!h || type != 0x00 || !parse_instance(v, o, i, p + pos + h, len)) return false;
    pos += h + len;
  }
  return true;
}

// The map holding what the core's client holds, taken from the core's own TLV.
Values &baseline() {
  static Values v = [] {
    Values m;
    uint8_t out[4096];
    const int32_t n1 = core().read({1, 0}, out, sizeof out);
    if (n1 > 0) parse_instance(m, 1, 0, out, static_cast<size_t>(n1));
    const int32_t n2 = core().read({2}, out, sizeof out);
    if (n2 > 0) parse_object(m, 2, out, static_cast<size_t>(n2));
    return m;
  }();
  return v;
}

// ---- benchmarks ------------------------------------------------------------------------

void BM_CoreReadServer(benchmark::State &state) {
  uint8_t out[512];
  for (auto _ : state) benchmark::DoNotOptimize(core().read({1, 0}, out, sizeof out));
}
BENCHMARK(BM_CoreReadServer);

void BM_MapReadServer(benchmark::State &state) {
  uint8_t out[512];
  for (auto _ : state) benchmark::DoNotOptimize(write_instance(baseline(), 1, 0, out));
}
BENCHMARK(BM_MapReadServer);

void BM_CoreReadAcl(benchmark::State &state) {
  std::vector<uint8_t> out(4096);
  for (auto _ : state) benchmark::DoNotOptimize(core().read({2}, out.data(), static_cast<int32_t>(out.size())));
}
BENCHMARK(BM_CoreReadAcl);

void BM_MapReadAcl(benchmark::State &state) {
  std::vector<uint8_t> out(4096);
  for (auto _ : state) benchmark::DoNotOptimize(write_object(baseline(), 2, out.data()));
}
BENCHMARK(BM_MapReadAcl);

std::vector<uint8_t> core_tlv(const std::vector<int32_t> &oir) {
  std::vector<uint8_t> out(4096);
  const int32_t n = core().read(oir, out.data(), static_cast<int32_t>(out.size()));
  // Trims the buffer to the encoded length; a failed read gives an empty vector.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void BM_CoreWriteServer(benchmark::State &state) {
  // Encoded once outside the loop, so only decoding and writing are timed.
  const std::vector<uint8_t> tlv = core_tlv({1, 0});
  for (auto _ : state)
    if (core().write({1, 0}, tlv) != LWM2M_RESULT_CHANGED) state.SkipWithError("write refused");
}
BENCHMARK(BM_CoreWriteServer);

void BM_MapWriteServer(benchmark::State &state) {
  const std::vector<uint8_t> tlv = core_tlv({1, 0});
  for (auto _ : state) benchmark::DoNotOptimize(parse_instance(baseline(), 1, 0, tlv.data(), tlv.size()));
}
BENCHMARK(BM_MapWriteServer);

void BM_CoreWriteAcl(benchmark::State &state) {
  const std::vector<uint8_t> tlv = core_tlv({2});
  for (auto _ : state)
    if (core().write({2}, tlv) != LWM2M_RESULT_CHANGED) state.SkipWithError("write refused");
}
BENCHMARK(BM_CoreWriteAcl);

void BM_MapWriteAcl(benchmark::State &state) {
  const std::vector<uint8_t> tlv = core_tlv({2});
  for (auto _ : state) benchmark::DoNotOptimize(parse_object(baseline(), 2, tlv.data(), tlv.size()));
}
BENCHMARK(BM_MapWriteAcl);

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  if (!core().ok) {
    std::fprintf(stderr, "lwm2m_codec_bench: the client could not be built\n");
    return 1;
  }
  // The baseline holds the same bytes: its writer gives the core's TLV back.
  uint8_t out[4096];
  // This first call of baseline() also fills the map, which keeps that work out of the timed
  // loops.
  if (write_object(baseline(), 2, out) != core_tlv({2}).size() || write_instance(baseline(), 1, 0, out) != core_tlv({1, 0}).size()) {
    std::fprintf(stderr, "lwm2m_codec_bench: the baseline does not hold the client's values\n");
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered benchmark functions, and the reporter has their times only
  // after the run above.
  reporter.print_ratio("read /1/0 as TLV", "BM_CoreReadServer", "BM_MapReadServer");
  reporter.print_ratio("read /2 of 50 instances as TLV", "BM_CoreReadAcl", "BM_MapReadAcl");
  reporter.print_ratio("write /1/0 from TLV", "BM_CoreWriteServer", "BM_MapWriteServer");
  reporter.print_ratio("write /2 of 50 instances from TLV", "BM_CoreWriteAcl", "BM_MapWriteAcl");
  std::fflush(stdout);
  return 0;
}
