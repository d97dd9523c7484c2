// The one reader of property lists measures a list before libplist builds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/PlistFile.h"
#include "client/PropertyList.h"
#include "support/DeepPlists.h"

using namespace tarvelle;
using tarvelle::test::nestedArraysBinary;
using tarvelle::test::nestedArraysXml;

namespace {

// Fifty equal strings in one array let libplist's binary writer store shared plain values. Such a
// list must still be read, even though references repeat.
std::string writtenByLibplist() {
    plist_t dict = plist_new_dict();
    plist_t list = plist_new_array();
    for (int i = 0; i < 50; ++i) plist_array_append_item(list, plist_new_string("the same text"));
    plist_dict_set_item(dict, "k", list);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    std::string out(bin, length);
    std::free(bin);
    plist_free(dict);
    return out;
}

// An array holding itself.
std::string selfContaining() {
    // Because the reference points back at its own array, following references would never end.
    std::string bin = nestedArraysBinary(2, 1);
    bin[8 + 3 + 2 + 1] = 2;  // the first array's reference, to itself
    return bin;
}

// The inside text is repeated times times directly under key k, and nothing it opens is closed.
std::string xmlAround(const std::string& inside, int times) {
    std::string xml = "<plist version=\"1.0\"><dict><key>k</key>";
    for (int i = 0; i < times; ++i) xml += inside;
    return xml + "</dict></plist>";
}

}  // namespace

TEST(PropertyListTest, ListsNestedPastTheBoundAreRefusedBeforeLibplistBuildsThem) {
    const struct {
        const char* what;
        std::string bytes;
        bool read;
        const char* why;  // part of the refusal
    } cases[] = {
        {"xml, as deep as allowed", nestedArraysXml(63), true, ""},
        {"xml, one level more", nestedArraysXml(64), false, "nested deeper than 64 levels"},
        {"binary, as deep as allowed", nestedArraysBinary(63), true, ""},
        {"binary, one level more", nestedArraysBinary(64), false, "nested deeper than 64 levels"},
        // The lists that ran the reader out of stack.
        {"xml, 200,000 arrays (3 MB)", nestedArraysXml(200000), false, "nested deeper than 64 levels"},
        {"binary, 110,000 arrays (990 KB)", nestedArraysBinary(110000), false, "nested deeper than 64 levels"},
        // Closes that libplist does not see as closes do not make a list shallower.
        {"xml, closes inside comments", xmlAround("<array><!-- </array> -->", 70), false, "nested deeper"},
        {"xml, closes inside character data", xmlAround("<array><string><![CDATA[</array></array>]]></string>", 70),
         false, "nested deeper"},
        {"xml, a quoted '>' in a tag", xmlAround("<array x=\"a>\">", 1), false, "cannot be told"},
        {"xml, a tag inside a tag", "<plist version=\"1.0\"><dict x=\"<a>\"></dict></plist>", false, "cannot be told"},
        {"binary, an array holding itself", selfContaining(), false, "contain themselves"},
        {"binary, 30 levels each holding the next twice", nestedArraysBinary(30, 4, true), false,
         "unfold to more values than it has bytes"},
        {"binary, shared plain values as libplist writes them", writtenByLibplist(), true, ""},
        {"binary, too short for its trailer", "bplist00" + std::string(20, '\0'), false, "malformed"},
    };
    // Each case goes through both readers. readDictionary's success must match read. On refusal,
    // its message must contain why, and PlistFile::parse must return null with exactly the same
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = plist::readDictionary(c.bytes);
        ASSERT_EQ(read.ok(), c.read) << (read ? "" : read.error());
        if (!c.read) {
            EXPECT_NE(read.error().find(c.why), std::string::npos) << read.error();
            std::string why;
            EXPECT_EQ(PlistFile::parse(std::vector<char>(c.bytes.begin(), c.bytes.end()), &why), nullptr);
            EXPECT_EQ(why, read.error());
        }
    }
    // Ten nested arrays measure eleven, so the depth counts one level above the arrays. That is
    // why 63 arrays reach exactly the bound of 64 and 64 arrays exceed it.
    EXPECT_EQ(*plist::nestingDepth(nestedArraysXml(10)), 11u);
    EXPECT_EQ(*plist::nestingDepth(nestedArraysBinary(10)), 11u);
}
