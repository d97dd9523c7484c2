// Property lists nested as deep as a test asks, in both formats, written by
// hand: libplist's own writers go down one call per level as its readers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvelle::test {

// <plist><dict><key>k</key> and `arrays` arrays, each inside the one before.
// The top dictionary is level 1, so the list is arrays + 1 levels deep.
inline std::string nestedArraysXml(std::size_t arrays) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>";
    xml.reserve(xml.size() + arrays * 15 + 20);
    for (std::size_t i = 0; i < arrays; ++i) xml += "<array>";
    for (std::size_t i = 0; i < arrays; ++i) xml += "</array>";
    return xml + "</dict></plist>\n";
}

// The same in the binary format, references and offsets `width` bytes wide.
// With `twice`, every array but the last holds the next one two times: as
// deep, but libplist would build 2^arrays values from it.
inline std::string nestedArraysBinary(std::size_t arrays, int width = 4, bool twice = false) {
    auto word = [](std::string& out, std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string bin = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.push_back(bin.size());  // 0: { "k": array 2 }
    bin.push_back(static_cast<char>(0xD1));
    word(bin, 1, width);
    word(bin, 2, width);
    offsets.push_back(bin.size());  // 1: "k"
    bin += "\x51k";
    for (std::size_t i = 0; i < arrays; ++i) {  // 2 ...: the arrays
        offsets.push_back(bin.size());
        if (i + 1 == arrays) {
            bin.push_back(static_cast<char>(0xA0));
            continue;
        }
        bin.push_back(static_cast<char>(twice ? 0xA2 : 0xA1));
        for (int n = twice ? 2 : 1; n > 0; --n) word(bin, 3 + i, width);
    }
    const std::uint64_t table = bin.size();
    for (std::uint64_t at : offsets) word(bin, at, width);
    bin.append(6, '\0');
    bin.push_back(static_cast<char>(width));
    bin.push_back(static_cast<char>(width));
    word(bin, offsets.size(), 8);
    word(bin, 0, 8);  // the top object
    word(bin, table, 8);
    return bin;
}

}  // namespace tarvelle::test
