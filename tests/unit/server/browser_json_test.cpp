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

// The texts whose members are kept as they stand are exactly those the writer would write the same; anything
// else is left to the parser, whether it is valid JSON or not.
TEST(SplitWrittenObject, TakesOnlyTextsTheWriterWouldWriteTheSame) {
    const std::string deep = std::string(15, '[') + std::string(15, ']');  // with the object, 16 levels
    std::string many_members = "{";
    for (int n = 0; n < 65; ++n) many_members += (n ? ",\"k" : "\"k") + std::to_string(n) + "\":0";
    many_members += "}";
    const struct {
        std::string text;
        bool taken;
    } cases[] = {
        {R"({"time":1234,"probe":{"sequence":17,"sent_ns":998877665544332211}})", true},
        {R"({})", true},
        {R"({"n":null,"t":true,"f":false,"a":[],"o":{},"e":"","m":-5,"z":0,"s":"run ~ idle/{}[],:"})", true},
        {R"({"a":[1,[2,[3]],{"b":{"c":[]}}],"b":{"a":1}})", true},
        {"{\"d\":" + deep + "}", true},
        {"{\"d\":[" + deep + "]}", false},  // deeper than the limit
        {many_members, false},
        {"{\"o\":" + many_members + "}", false},
        {R"({"max":999999999999999999})", true},
        {R"({"big":1000000000000000000})", false},  // 19 digits
        {R"({"z":-0})", false},
        {R"({"z":01})", false},
        {R"({"x":1.5})", false},
        {R"({"x":1e3})", false},
        {R"({"x":1E3})", false},
        {R"({"s":"a\"b"})", false},
        {R"({"s":"a\u0041"})", false},
        {"{\"s\":\"ni\xc3\xb1" "a\"}", false},
        {"{\"s\":\"tab\there\"}", false},
        {"{\"s\":\"del\x7f\"}", false},
        {R"({ "time":1})", false},
        {R"({"time": 1})", false},
        {R"({"time":1} )", false},
        {R"({"time":1}{})", false},
        {R"({"a":1,"a":2})", false},
        {R"({"o":{"a":1,"a":2}})", false},
        {R"({"o":{"a":1},"p":{"a":1}})", true},  // the same key in two objects
        {R"([1,2])", false},
        {R"("text")", false},
        {R"({"a":tru})", false},
        {R"({"a":1,})", false},
        {R"({"a":[1,]})", false},
        {R"({"a":1)", false},
        {R"({"a")", false},
        {"", false},
    };
    std::vector<WrittenMember> members;
    for (const auto& [text, taken] : cases) {
        ASSERT_EQ(split_written_object(text, members), taken) << text;
        if (!taken) continue;
        const auto object = parsed(text.c_str());
        std::string written;
        append_browser_json(object, written);
        EXPECT_EQ(written, text);
        ASSERT_EQ(members.size(), object.size()) << text;
        for (std::size_t index = 0; index < members.size(); ++index) {
            const auto& member = object.begin()[index];
            EXPECT_EQ(members[index].key, member.key()) << text;
            EXPECT_EQ(members[index].text, "\"" + std::string(member.key()) + "\":" + json::serialize(member.value()))
                << text;
            EXPECT_EQ(json::parse(members[index].value()), member.value()) << text;
        }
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
                std::vector<WrittenMember> members;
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
