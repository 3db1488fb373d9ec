// LWM2M object descriptions: a 200-resource description read from the
// file system with the agent's XML reader and its description parser (tree
// built, schema checked, the object record filled), beside libexpat
// parsing the same bytes read from the same file with handlers that only
// count elements and text; and the reader alone on the bytes in memory
// beside libexpat on them. In the booted image, measured in one run; the
// ratios of time per file.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "image_bench.h"
#include "efs.h"
#include "in_process_image.h"
#include "lwm2m_xml_description.h"
#include "ymra_fs.h"
#include "ymra_lwm2m_xml.h"
#include "ymra_lwm2m_xml_object.h"
#include "ymra_os.h"

namespace {

// Generates one XML description and times two parsers on it, both from a file and from memory.
// main starts the in-process image and runs scenario() inside it, which keeps the text in g_text,
// writes the same text to kPath and only then starts the benchmarks. The file benchmarks depend on
// that file and the memory ones on g_text. A failure in any of them clears g_ok, which main turns
// into the exit code.
constexpr int kResources = 200;
constexpr const char *kPath = "/xmlbench.xml";
bench::RatioReporter g_reporter;
// scenario() returns nothing, so failures inside the image reach main through this flag.
bool g_ok = true;
std::string g_text;
// Only its address matters here: it is the context argument of the description loader.
int g_context;

std::string description() {
  testsupport::XmlObject o;
  const char *types[] = {"String", "Integer", "Float", "Boolean", "Opaque", "Time"};
  // The attributes cycle with the index, and the mix repeats every 12 resources. Index 5 is a
  // writable Time, Single and Optional; index 7 is executable, so its type is left empty.
  const char *ops[] = {"R", "W", "RW", "E"};
  for (int i = 0; i < kResources; i++)
    o.items.push_back({i, "Resource " + std::to_string(i), ops[i % 4], ops[i % 4][0] == 'E' ? "" : types[i % 6],
                       i % 3 ? "Single" : "Multiple", i % 2 ? "Optional" : "Mandatory"});
  return testsupport::xml_description(o);
}

bool write_file(const std::string &text) {
  // Truncation matters when an earlier, longer file exists, since its tail would otherwise follow
  // the new text.
  const int fd = efs_open(kPath, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0) return false;
  for (size_t at = 0; at < text.size();) {
    // A write may take only part of the text, so the next one resumes at the offset reached.
    const int32_t n = efs_write(fd, text.data() + at, uint32_t(text.size() - at));
    if (n <= 0) break;
    at += size_t(n);
  }
  efs_close(fd);
  return true;
}

// Sizes the buffer from the file's status and then reads until it is full. It returns an empty
// buffer when the file cannot be opened, which expat then rejects as a document without a root
// element.
std::vector<char> read_file() {
  std::vector<char> buf;
  const int fd = ymra_fs_open(kPath, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return buf;
  struct efs_stat st{};
  if (efs_stat_pos(fd, &st) == 0) {
    buf.resize(st.st_size);
    for (size_t at = 0; at < buf.size();) {
      const int32_t n = ymra_fs_read(fd, buf.data() + at, uint32_t(buf.size() - at));
      if (n <= 0) break;
      at += size_t(n);
    }
  }
  ymra_fs_close(fd);
  return buf;
}

struct Counts {
  // Counts start tags; texts counts handler calls, and expat may deliver one run of text in
  // several calls.
  int elements = 0;
  int texts = 0;
};

bool expat_parse(const char *data, size_t n, Counts *c) {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, c);
  XML_SetElementHandler(
      p, [](void *u, const XML_Char *, const XML_Char **) { static_cast<Counts *>(u)->elements++; },
      [](void *, const XML_Char *) {});
  XML_SetCharacterDataHandler(p, [](void *u, const XML_Char *, int) { static_cast<Counts *>(u)->texts++; });
  // The final 1 marks this as the last piece, so expat also reports a document that ends too
  // early. Creating and freeing the parser is part of each timed parse.
  const bool ok = XML_Parse(p, data, int(n), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

void BM_DescriptionFromFile(benchmark::State &state) {
  for (auto _ : state) {
    YMRA_LWM2M_XML_OBJECT_T o{};
    // The loader signals success with 1, whereas xml_load_buffer below uses 0. The resource count
    // is checked too, so a load that yields fewer resources is not timed as a good one.
    if (ymra_lwm2m_xml_object_load(&g_context, &o, kPath, XML_CALLER_VERSION(1, 0)) != 1 ||
        o.resourceCount != kResources) {
      state.SkipWithError("the description did not load");
      g_ok = false;
      break;
    }
    // Freed inside the loop, so releasing the record counts towards the time and memory does not
    // pile up over the iterations.
    ymra_lwm2m_xml_object_free(&o);
  }
}

void BM_ExpatFromFile(benchmark::State &state) {
  for (auto _ : state) {
    // Read again in every iteration, because the loader on the other side also starts from the
    // path.
    const std::vector<char> bytes = read_file();
    Counts c;
    if (!expat_parse(bytes.data(), bytes.size(), &c)) {
      state.SkipWithError("libexpat refused the file");
      g_ok = false;
      break;
    }
    benchmark::DoNotOptimize(c.elements);
  }
}

void BM_ReaderInMemory(benchmark::State &state) {
  for (auto _ : state) {
    YMRA_LWM2M_XML_DOC_T doc;
    xml_doc_init(&doc);
    if (xml_load_buffer(g_text.data(), uint32_t(g_text.size()), &doc, 1) != 0) {
      state.SkipWithError("the reader refused the text");
      g_ok = false;
      break;
    }
    xml_doc_free(&doc);
  }
}

void BM_ExpatInMemory(benchmark::State &state) {
  for (auto _ : state) {
    Counts c;
    if (!expat_parse(g_text.data(), g_text.size(), &c)) {
      state.SkipWithError("libexpat refused the text");
      g_ok = false;
      break;
    }
    benchmark::DoNotOptimize(c.elements);
  }
}

// UseRealTime measures wall time and appends "/real_time" to the reported names, which the ratio
// lines in scenario() have to include.
BENCHMARK(BM_DescriptionFromFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExpatFromFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReaderInMemory)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExpatInMemory)->Unit(benchmark::kMicrosecond)->UseRealTime();

void scenario() {
  g_text = description();
  // Without the file the file benchmarks have no input, so nothing is run.
  if (!write_file(g_text)) {
    g_ok = false;
    return;
  }
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  std::printf("description: %d resources, %zu bytes\n", kResources, g_text.size());
  g_reporter.print_ratio("200-resource description from a file, reader and description parser vs libexpat",
                         "BM_DescriptionFromFile/real_time", "BM_ExpatFromFile/real_time");
  g_reporter.print_ratio("the same bytes in memory, reader's tree vs libexpat", "BM_ReaderInMemory/real_time",
                         "BM_ExpatInMemory/real_time");
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 3);
  testsupport::InProcessImageOptions opt = bench::host_clock_options();
  const int rc = testsupport::run_in_process_image(scenario, opt);
  benchmark::Shutdown();
  // Both parts are needed: rc covers running the image, g_ok what happened inside scenario().
  return rc == 0 && g_ok ? 0 : 1;
}
