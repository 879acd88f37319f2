/*
 * Runs the tool with chosen arguments and checks its exit status, what it prints and which files
 * it leaves. Each test works in its own temp_dir, so no test depends on another or on their order.
 * Expected images come from the fixtures and are compared byte for byte.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string usage = "usage: rombake input_file output_file\r\n";

TEST(command_line, too_few_arguments_print_usage) {
    temp_dir dir;
    // The one name given is of a file that does not exist, yet the usage is still expected rather
    // than "not found".
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{dir.path("in.txt")}}) {
        const run_result run = run_rombake(arguments);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, usage);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_FALSE(exists(dir.path("in.txt")));
}

TEST(command_line, converts_silently_and_ignores_further_arguments) {
    temp_dir dir;
    const auto golden = read_file(fixture_path("example.mif"));
    // Were the third argument taken for a file to write, x would appear in the folder.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{dir.path("x"), "-v"}}) {
        std::vector<std::string> arguments{fixture_path("example.txt"), dir.path("out.mif")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const run_result run = run_rombake(arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(dir.path("out.mif")), golden);
        EXPECT_FALSE(exists(dir.path("x")));
    }
}

TEST(command_line, replaces_an_existing_output_even_with_an_empty_text) {
    temp_dir dir;
    write_file(dir.path("empty.txt"), "");
    // Longer than the image of an empty text, so an output overwritten but not cut would still end
    // in old bytes.
    write_file(dir.path("out.mif"), std::string(10000, 'o'));
    const run_result run = run_rombake({dir.path("empty.txt"), dir.path("out.mif")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.path("out.mif")), read_file(fixture_path("empty.mif")));
}

TEST(command_line, unopenable_input_is_not_found_and_output_untouched) {
    temp_dir dir;
    write_file(dir.path("kept.mif"), "kept");
    // A missing file, a folder, an empty name, and a name whose % signs would come out changed if
    // it were used as a printf format.
    for (const std::string& input : {dir.path("missing.txt"), dir.root(), std::string(), dir.path("100%d 50%s.txt")}) {
        // An output opened before the input would show here, as kept.mif emptied or new.mif
        // created.
        for (const std::string& output : {dir.path("kept.mif"), dir.path("new.mif")}) {
            EXPECT_TRUE(refused(run_rombake({input, output}), input, "not found"));
        }
        EXPECT_EQ(read_file(dir.path("kept.mif")), "kept");
        EXPECT_FALSE(exists(dir.path("new.mif")));
    }
}

TEST(command_line, unopenable_output_is_not_opened) {
    temp_dir dir;
    write_file(dir.path("in.txt"), "Hi\r\n");
    for (const std::string& output : {dir.path("no/such/folder/out.mif"), dir.root(), std::string()}) {
        EXPECT_TRUE(refused(run_rombake({dir.path("in.txt"), output}), output, "not opened"));
    }
    // The missing parent folders must not be made on the way.
    EXPECT_FALSE(exists(dir.path("no")));
}

TEST(command_line, input_named_as_output_is_left_unchanged) {
    temp_dir dir;
    const std::string text = "Hi\r\n";
    write_file(dir.path("in.txt"), text);
    for (const std::string& output : names_of_one_file(dir, "in.txt")) {
        EXPECT_TRUE(refused(run_rombake({dir.path("in.txt"), output}), output, "not opened"));
        // Checked after each name, since a refusal that came after truncating would already have
        // lost the text.
        EXPECT_EQ(read_file(dir.path("in.txt")), text) << output;
    }
}

} // namespace
