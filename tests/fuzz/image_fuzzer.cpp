// Feeds arbitrary bytes through the real streams and writer, and checks the
// image against a model of the conversion written line by line, apart from
// the writer's character-by-character loop.
#include "memory_image.h"
#include "mif_reader.h"
#include "oracle.h"
#include "text_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<cell> model(const std::uint8_t* data, std::size_t size) {
    // The reading rules: the text ends at 0x1A, CR LF is one line end.
    std::string text;
    for (std::size_t i = 0; i < size && data[i] != 0x1a; ++i) {
        const bool pair = data[i] == '\r' && i + 1 < size && data[i + 1] == '\n';
        text += static_cast<char>(pair ? '\n' : data[i]);
        i += pair ? 1 : 0;
    }
    // Each line takes its characters; one that ends in a line end is padded
    // to 16 cells. The memory ends the text at 256 cells.
    std::vector<cell> cells;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        for (const char c : line) {
            cells.push_back({static_cast<unsigned char>(c), false});
        }
        if (end == std::string::npos) {
            break;
        }
        for (std::size_t column = line.size(); column < 16; ++column) {
            cells.push_back({0x20, true});
        }
        start = end + 1;
    }
    if (cells.size() > 256) {
        cells.resize(256);
    }
    return cells;
}

// In-memory files, named through /proc so that the streams open them by path
// as the tool opens its files.
int input_file = -1;
int output_file = -1;

std::string path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (input_file < 0) {
        input_file = memfd_create("rombake-input", 0);
        output_file = memfd_create("rombake-output", 0);
        require(input_file >= 0 && output_file >= 0, "memfd_create");
    }
    require(ftruncate(input_file, 0) == 0, "truncating the input");
    require(size == 0 || pwrite(input_file, data, size, 0) == static_cast<ssize_t>(size), "writing the input");

    text_input_stream* input = nullptr;
    text_output_stream* output = nullptr;
    require(open_text_input(&input, path_of(input_file).c_str()) == 0, "opening the input");
    require(open_text_output(&output, path_of(output_file).c_str()) == 0, "opening the output");
    const memory_image_result result = write_memory_image(input, output);
    require(!result.input_failed && !result.output_failed, "conversion reported a failure");

    struct stat status;
    require(fstat(output_file, &status) == 0, "fstat");
    std::string image(static_cast<std::size_t>(status.st_size), '\0');
    require(pread(output_file, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size()), "reading back");

    const std::vector<cell> cells = model(data, size);
    require(image.rfind("DEPTH = 256;\r\nWIDTH = 8;\r\n", 0) == 0, "header first");
    require(image.size() >= 6 && image.compare(image.size() - 6, 6, "END;\r\n") == 0, "END; last");
    for (std::size_t i = 0; i < image.size(); ++i) {
        require(image[i] != '\n' || (i > 0 && image[i - 1] == '\r'), "every LF follows a CR");
    }
    mif_image read_back;
    require(read_mif(image, read_back).empty(), "the image reads back as MIF");
    require(read_back.entry_addresses.size() == cells.size() && cells.size() <= 256, "one entry per cell");
    for (std::size_t address = 0; address < 256; ++address) {
        const int expected = address < cells.size() ? cells[address].value : 0;
        require(read_back.cells[address] == expected, "cells as the model has them");
    }
    require(image == expected_image(cells), "bytes as the model has them");
    return 0;
}
