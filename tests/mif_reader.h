// A strict reader of MIF files, written from the format's rules rather than
// from the writer, to read an image back into its cells.
#pragma once

#include <map>
#include <string>
#include <vector>

struct mif_image {
    unsigned depth = 0;
    unsigned width = 0;
    std::vector<int> cells;                   // -1 where nothing set the cell
    std::vector<unsigned> entry_addresses;    // single-address entries, in file order
    std::map<unsigned, std::string> comments; // the % comment that ends an entry's line
};

// Gives "" and fills image, or says what is wrong with the file. Demands CR
// LF line ends throughout, as the tool's files have.
std::string read_mif(const std::string& bytes, mif_image& image);
