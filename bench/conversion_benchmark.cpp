// The conversion inside one process: open, convert and close a full screen,
// without the cost of starting a process.
#include "memory_image.h"
#include "text_stream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string make_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rombake-bench-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

void convert_full_screen(benchmark::State& state) {
    const std::string folder = make_folder();
    const std::string input_name = folder + "/screen.txt";
    const std::string output_name = folder + "/screen.mif";
    std::FILE* text = std::fopen(input_name.c_str(), "wb");
    if (folder.empty() || text == nullptr) {
        state.SkipWithError("cannot write the input");
        return;
    }
    for (int line = 0; line < 16; ++line) {
        std::fputs("ABCDEFGHIJKLMNO\r\n", text);
    }
    std::fclose(text);
    for (auto _ : state) {
        text_input_stream* input = nullptr;
        text_output_stream* output = nullptr;
        if (open_text_input(&input, input_name.c_str()) != 0 || open_text_output(&output, output_name.c_str()) != 0) {
            state.SkipWithError("cannot open the files");
            break;
        }
        // Not const: Google Benchmark 1.9 deprecates the const overload.
        memory_image_result result = write_memory_image(input, output);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel("ns per image, files included");
    std::remove(input_name.c_str());
    std::remove(output_name.c_str());
    rmdir(folder.c_str());
}

} // namespace

// Registered by hand: the BENCHMARK macro's __COUNTER__ is an extension that
// a pedantic Clang 22 warns of.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RegisterBenchmark("convert_full_screen", convert_full_screen);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
