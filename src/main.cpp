/*
 * Turns the text file named first on the command line into a memory image in the file named
 * second. The streams are opened here, then handed to write_memory_image, which closes both and
 * tells which side failed. Messages go to standard output.
 */
#include "memory_image.h"
#include "platform.h"
#include "text_stream.h"

namespace {

constexpr int failure_status = -1; // 255 where exit statuses have 8 bits

} // namespace

int main(int argc, char* argv[]) {
    platform_start();
    argv = platform_arguments(&argc, argv);
    text_output_stream* messages = standard_output();
    // The program's own name counts too; arguments past the second file name are ignored.
    if (argc < 3) {
        write_formatted(messages, "usage: rombake input_file output_file\n");
        return failure_status;
    }
    const char* input_name = argv[1];
    const char* output_name = argv[2];

    text_input_stream* input = nullptr;
    if (open_text_input(&input, input_name) != 0) {
        write_formatted(messages, "file: %s not found\n", input_name);
        return failure_status;
    }
    // Opened after the input, so that an output which is the input's own file is refused while the
    // text is still whole.
    text_output_stream* output = nullptr;
    if (open_text_output(&output, output_name) != 0) {
        // The input stays open until the process ends.
        write_formatted(messages, "file: %s not opened\n", output_name);
        return failure_status;
    }

    const memory_image_result result = write_memory_image(input, output);
    int status = 0;
    // Tested apart from the output, since one run can fail on both sides and then prints both
    // messages.
    if (result.input_failed) {
        write_formatted(messages, "file: %s not read\n", input_name);
        status = failure_status;
    }
    if (result.output_failed) {
        write_formatted(messages, "file: %s not written\n", output_name);
        status = failure_status;
    }
    return status;
}
