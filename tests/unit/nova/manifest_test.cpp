// The driver manifest check: what the loader relies on in a manifest, and the JSON
// around it read whole (a manifest that is not JSON is refused before the loader,
// which crashes on some of them, reads it). The JSON reader's own words say where a
// text is broken; the test holds that each broken text is refused as not JSON.
#include <string>

#include "nova_manifest.h"
#include "nova_support.h"

namespace novatest {
namespace {

TEST(DriverManifest, RefusesWhatTheLoaderCannotUse) {
    const std::string icd =
        R"("ICD": {"library_path": "/usr/lib/libvk.so", "api_version": "1.3.0"})";
    struct Case {
        std::string text;
        const char* refusal;  // the start of the reason; empty when it is a manifest
    } cases[] = {
        {R"({"file_format_version": "1.0.0", )" + icd + "}", ""},
        // Whitespace, escapes, numbers and members the loader does not read are JSON too.
        {"\n {\"file_format_version\":\"1.0.1\",\"x\":[1,-2.5e+3,true,null,{}],\t" + icd + "}\n",
         ""},
        {R"({"file_format_version": "1.0.0", "ICD": {"library_path": "\/lib\u00e9.so", "api_version": "1"}})",
         ""},
        {"", "not JSON: at byte 1, "},
        {"garbage{", "not JSON: at byte 1, invalid literal"},
        {R"([{"name":"x"}])", "not a JSON object"},
        {R"({"file_format_version": 1, )" + icd + "}", "no \"file_format_version\" text"},
        {R"({)" + icd + "}", "no \"file_format_version\" text"},
        {R"({"file_format_version": "1.0.0", "ICD": []})", "no \"ICD\" object"},
        {R"({"file_format_version": "1.0.0", "ICD": {"api_version": "1"}})",
         "no \"library_path\" text in its \"ICD\""},
        {R"({"file_format_version": "1.0.0", "ICD": {"library_path": ""}})",
         "no \"library_path\" text"},
        {R"({"file_format_version": "1.0.0", "ICD": {"library_path": "/l.so"}})",
         "no \"api_version\" text"},
        {R"({"file_format_version": "1.0.0", )" + icd + "} x", "not JSON: "},
        {R"({"file_format_version": "1.0.0", )" + icd, "not JSON: "},
        {R"({"file_format_version": "1.0.0)", "not JSON: "},
        {"{\"file_format_version\": \"1.0\n\"}", "not JSON: "},
        {R"({"a": "\q"})", "not JSON: "},
        {R"({"a": "\u12"})", "not JSON: "},
        {R"({"a": 01})", "not JSON: "},
        {R"({"a": 1.})", "not JSON: at byte 9, invalid number"},
        {R"({"a" 1})", "not JSON: "},
        {R"({"a": tru})", "not JSON: "},
        {std::string(40, '[') + std::string(40, ']'), "not JSON: nesting too deep"},
    };
    for (const Case& c : cases) {
        std::string library;
        const std::string why = nova::manifestRefusal(c.text, &library);
        EXPECT_EQ(why.rfind(c.refusal, 0), 0u) << c.text << "\n  -> " << why;
        if (!*c.refusal) {
            EXPECT_TRUE(why.empty()) << c.text;
            EXPECT_NE(library.find(".so"), std::string::npos) << library;
        }
    }
}

}  // namespace
}  // namespace novatest
