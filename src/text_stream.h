// Text streams in the Windows convention, whatever the platform: a line ends
// in CR LF and a byte 0x1A ends a text. Bytes 0x80-0xFF pass unchanged.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ROMBAKE_PRINTF(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define ROMBAKE_PRINTF(format_index, first_argument)
#endif

struct text_input_stream;
struct text_output_stream;

// Opens an existing file for reading, sharing read access only. Gives 0 and
// stores the stream, or a non-zero error number and stores nothing.
int open_text_input(text_input_stream** stream_out, const char* path);

// Opens a file for writing without sharing: created if missing, truncated
// only once the opening has succeeded. What is open as input in this process,
// and what holds it, cannot be opened here under any name, terminals and the
// null device apart (platform.h).
int open_text_output(text_output_stream** stream_out, const char* path);

// The next character, 0-255, or -1 at the end of the file, at the end mark
// or after a read error. CR LF arrives as one LF; a lone CR as itself.
int read_byte(text_input_stream* stream);

// Formats as printf does, with "%%" and four conversions only: "%d" (an
// int), "%x" (an unsigned, in lower case), "%c" (the low byte of an int) and
// "%s" (a string; a null pointer writes nothing). Each may have a width of
// at most 1000, right-aligned with spaces, and before it a 0, which pads
// "%d" and "%x" with zeros after the sign ("%c" and "%s" still with spaces,
// where printf leaves it undefined). Refused: every other conversion,
// flag, precision or length, a wider width, and a '%' that ends the format.
// Every LF written, also one in a "%c" or "%s", is stored as CR LF. Gives 0,
// or -1 at a refused conversion, having written what came before it, or
// once a write of the stream has failed.
int write_formatted(text_output_stream* stream, const char* format, ...) ROMBAKE_PRINTF(2, 3);

// Releases the stream, closing its file even when the final flush fails.
// Gives 0, or -1 when the stream met a read or write error during its life
// or the flush or the close failed: the caller then knows its data is not
// whole.
int close_stream(text_input_stream* stream);
int close_stream(text_output_stream* stream);

// Standard output, open for the whole run and never closed. What is written
// to it reaches the platform before write_formatted returns.
text_output_stream* standard_output();
