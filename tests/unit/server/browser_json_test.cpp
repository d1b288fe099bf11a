// The status text is joined from member texts kept beside the snapshot; after any run of changes it must be the
// very text the whole object would be written as.
#include "server/browser_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pistavolo {
namespace {

namespace json = boost::json;

json::object parsed(const char* text) {
    return json::parse(text).as_object();
}

std::string text_of(const SerializedObject& object) {
    std::string text;
    object.append_json(text);
    return text;
}

TEST(SerializedObject, TextFollowsEveryChangeInTheObjectsOrder) {
    SerializedObject object;
    const struct {
        const char* why;
        std::function<void()> change;
        const char* text;
    } steps[] = {
        {"empty", [] {}, "{}"},
        {"assigned", [&] { object.assign(parsed(R"({"time":1,"run":"idle","x":1e400})")); },
         R"({"time":1,"run":"idle","x":1e999})"},
        {"one member replaced where it stands", [&] { object.merge(parsed(R"({"time":2})")); },
         R"({"time":2,"run":"idle","x":1e999})"},
        {"a number beyond a double replaced, a member with escapes added at the end",
         [&] { object.merge(parsed(R"({"x":3,"name":"Ni\u00f1a \"R\"\n"})")); },
         R"({"time":2,"run":"idle","x":3,"name":"Niña \"R\"\n"})"},
        {"a member becomes an object holding a NaN",
         [&] { object.merge(parsed(R"({"run":{"lap":[1,0e400],"on":true}})")); },
         R"({"time":2,"run":{"lap":[1,0.0],"on":true},"x":3,"name":"Niña \"R\"\n"})"},
        {"set", [&] { object.set("time", 5); },
         R"({"time":5,"run":{"lap":[1,0.0],"on":true},"x":3,"name":"Niña \"R\"\n"})"},
        {"a key that needs escaping", [&] { object.set("a\"b", nullptr); },
         R"({"time":5,"run":{"lap":[1,0.0],"on":true},"x":3,"name":"Niña \"R\"\n","a\"b":null})"},
        {"that member's value replaced: its key stays as written", [&] { object.set("a\"b", "c\\d"); },
         R"({"time":5,"run":{"lap":[1,0.0],"on":true},"x":3,"name":"Niña \"R\"\n","a\"b":"c\\d"})"},
        {"cleared", [&] { object.clear(); }, "{}"},
        {"merged into nothing: the merged order", [&] { object.merge(parsed(R"({"b":1,"a":[]})")); },
         R"({"b":1,"a":[]})"},
        {"assigned over members", [&] { object.assign(parsed(R"({"a":"only"})")); }, R"({"a":"only"})"},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(text_of(object), step.text) << step.why;
        std::string whole;
        append_browser_json(object.object(), whole);
        EXPECT_EQ(text_of(object), whole) << step.why;
    }
}

// Finite values are written exactly as Boost.JSON writes them, whichever way the text comes together.
TEST(BrowserJson, FiniteValuesAreWrittenAsTheLibraryWritesThem) {
    const char* cases[] = {
        R"({})",
        R"({"n":null,"t":true,"f":false,"a":[],"o":{},"e":""})",
        R"({"min":-9223372036854775808,"max":9223372036854775807,"u":18446744073709551615,"z":0,"m":-1})",
        R"({"d":[1.5E-7,-0.0,1e300,0.1,2.5,-3E2,123456789.125]})",
        R"({"s":"\u0000\u0001\u001f\u007f\b\t\n\f\r\"\\\/ é 🐕 \u2028"})",
        R"({"key \"with\" \n escapes":[[["deep"]],{"x":{"y":[1,{"z":null}]}}]})",
    };
    for (const char* sent : cases) {
        const auto object = parsed(sent);
        std::string whole;
        append_browser_json(object, whole);
        EXPECT_EQ(whole, json::serialize(object)) << sent;
        SerializedObject kept;
        kept.merge(parsed(sent));
        EXPECT_EQ(text_of(kept), json::serialize(object)) << sent;
    }
}

}  // namespace
}  // namespace pistavolo
