// The status text is joined from member texts kept beside the snapshot; after any run of changes it must be the
// very text the whole object would be written as.
#include "server/browser_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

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

// A text is split when every key is written as the writer writes it; a value written the same, white space aside, is
// kept as text and any other value is parsed. Anything else is left to the parser, whether it is valid JSON or not.
// Whichever way, the members merge into exactly the text and the object that the whole text's parse gives.
TEST(SplitWrittenObject, KeepsValuesTheWriterWouldWriteTheSameAndParsesTheRest) {
    const std::string deep = std::string(15, '[') + std::string(15, ']');  // with the object, 16 levels
    std::string many_members = "{";
    for (int n = 0; n < 65; ++n) many_members += (n ? ",\"k" : "\"k") + std::to_string(n) + "\":0";
    many_members += "}";
    enum Split { refused, as_written, some_parsed };
    const struct {
        std::string text;
        Split split;
    } cases[] = {
        {R"({"time":1234,"probe":{"sequence":17,"sent_ns":998877665544332211}})", as_written},
        {R"({})", as_written},
        {R"({"n":null,"t":true,"f":false,"a":[],"o":{},"e":"","m":-5,"z":0,"s":"run ~ idle/{}[],:"})", as_written},
        {R"({"a":[1,[2,[3]],{"b":{"c":[]}}],"b":{"a":1}})", as_written},
        {"{\"d\":" + deep + "}", as_written},
        {"{\"d\":[" + deep + "]}", refused},  // deeper than the limit
        {many_members, refused},
        {"{\"o\":" + many_members + "}", refused},
        {R"({"max":999999999999999999})", as_written},
        {R"({"o":{"a":1},"p":{"a":1}})", as_written},  // the same key in two objects
        // White space between tokens, as common JSON writers put it, at any level.
        {R"({"time": 1234, "probe": {"sequence": 17, "sent_ns": 998877665544332211}})", as_written},
        {" {\n  \"time\" : 1,\n\t\"run\" : \"a , b : c\" ,\r\n  \"a\" : [ 1 , [ ] , { } , { \"k\" : null } ]\n}\n ",
         as_written},
        {R"({ })", as_written},
        {R"({"s": " spaced "})", as_written},
        // Values written otherwise than the writer writes them.
        {R"({"time":1,"big":1000000000000000000})", some_parsed},  // 19 digits
        {R"({"time":1,"u":18446744073709551615,"over":18446744073709551616})", some_parsed},
        {R"({"z":-0,"time":2})", some_parsed},
        {R"({"x":1.5,"y":1e3,"w":1E3,"v":-2.50e-1})", some_parsed},
        {R"({"inf":1e400,"minus":-1e400})", some_parsed},
        {R"({"s":"a\"b","t":"a\u0041","u":"\/"})", some_parsed},
        {"{\"s\":\"ni\xc3\xb1" "a\",\"t\":1}", some_parsed},
        {"{\"s\":\"del\x7f\"}", some_parsed},
        {R"({"o":{"a":1,"a":2}})", some_parsed},
        // A double that Boost.JSON reads otherwise where the text ends right after it: read in the whole text.
        {R"({"time": 1234, "probe": {"sequence": 17, "sent_ns": 9988776655441.0211}, "run": [1, 2]})", some_parsed},
        {R"({"o": {"k\u0020": [1.0, "x"] , "n": 1}, "time": 3})", some_parsed},
        // Left to the parser.
        {R"({"a":1,"a":2})", refused},
        {R"({"a\"":1})", refused},
        {"{\"ni\xc3\xb1" "a\":1}", refused},
        {R"({"z":01})", refused},
        {R"({"z":-})", refused},
        {R"({"z":1.})", refused},
        {R"({"z":+1})", refused},
        {R"({"s":"a\x"})", refused},
        {"{\"s\":\"tab\there\"}", refused},
        {"{\"s\":\"bad\xc3\"}", refused},
        {R"({"time":1}{})", refused},
        {R"({"time":1} x)", refused},
        {R"([1,2])", refused},
        {R"("text")", refused},
        {R"({"a":tru})", refused},
        {R"({"a":1,})", refused},
        {R"({"a":[1,]})", refused},
        {R"({"a":1)", refused},
        {R"({"a")", refused},
        {R"({"a":"\)", refused},
        {"{\"a\":1,\v\"b\":2}", refused},
        {"", refused},
        {" ", refused},
    };
    WrittenObject split;
    for (const auto& [text, expected] : cases) {
        ASSERT_EQ(split_written_object(text, split), expected != refused) << text;
        if (expected == refused) continue;
        const auto object = parsed(text.c_str());
        ASSERT_EQ(split.members.size(), object.size()) << text;
        bool any_parsed = false;
        for (std::size_t index = 0; index < split.members.size(); ++index) {
            const auto& member = object.begin()[index];
            const auto& written = split.members[index];
            EXPECT_EQ(written.key, member.key()) << text;
            if (written.value.empty()) {
                any_parsed = true;
                EXPECT_EQ(split.parsed.at(written.key), member.value()) << text;
            } else {
                EXPECT_EQ(written.value, json::serialize(member.value())) << text;
            }
        }
        EXPECT_EQ(any_parsed, expected == some_parsed) << text;
        SerializedObject kept;
        kept.merge_written(split);
        std::string whole;
        append_browser_json(object, whole);
        EXPECT_EQ(text_of(kept), whole) << text;
        EXPECT_EQ(kept.object(), object) << text;
    }
}

// Members merged as written text and members merged as parsed values leave the same object and the same text,
// whichever way each change comes.
TEST(SerializedObject, WrittenMembersMergeAsParsedOnesDo) {
    const char* const start = R"({"command_protocol":1,"time":0,"x":1.5})";
    const char* const changes[] = {
        R"({"time":1,"run_state":"idle","probe":{"sequence":1}})",
        R"({"time":2,"probe":{"sequence":2,"sent_ns":5}})",
        R"({"faults":3,"time":3})",
        R"({"time":4,"run_state":{"lap":[1,2]}})",
        R"({})",
        R"({"time":5,"faults":null,"new":[]})",
        R"({"time": 6, "probe": {"sequence": 6, "sent_ns": 7}, "faults": 1})",
        R"({"time":7,"x":2.5,"name":"Ni\u00f1a","probe":{"sequence":7}})",
        R"({"time": 8, "name": "Nina", "x": 2.5e-3})",
    };
    constexpr int count = std::size(changes);
    // Changes from `written_from` on come as written text, the earlier ones parsed.
    for (int written_from = 0; written_from <= count; ++written_from) {
        SerializedObject kept;
        kept.assign(parsed(start));
        json::object expected = parsed(start);
        for (int n = 0; n < count; ++n) {
            for (const auto& member : parsed(changes[n])) expected[member.key()] = member.value();
            if (n >= written_from) {
                WrittenObject members;
                ASSERT_TRUE(split_written_object(changes[n], members)) << changes[n];
                kept.merge_written(members);
            } else {
                kept.merge(parsed(changes[n]));
            }
            // Values read back between changes must not hide the later ones.
            if (n % 2 == 1) {
                EXPECT_EQ(kept.object(), expected) << "after " << changes[n];
            }
        }
        kept.set("x", 2);
        expected["x"] = 2;
        EXPECT_EQ(kept.object(), expected) << written_from;
        EXPECT_EQ(text_of(kept), json::serialize(expected)) << written_from;
    }
}

}  // namespace
}  // namespace pistavolo
