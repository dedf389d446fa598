// The emulator's commands through a real connector over loopback, and what no command text
// may do to the handler or its state.
#include "app/command_line.h"
#include "commands/handler.h"
#include "common/file_io.h"
#include "common/json_input.h"
#include "common/parent_watch.h"
#include "common/platform.h"
#include "common/port_file.h"
#include "common/utf8_path.h"
#include "model/dates.h"
#include "model/session_file.h"
#include "model/state.h"
#include "model/table.h"
#include "emulator_test_support.h"
#include "test_support.h"

#include "orvalith/OrvalithNetworkConnector.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace emulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;
using test_support::ChildProcess;
using test_support::ExitCodeOf;
using test_support::ListeningPort;
using test_support::ReplyCapture;
using test_support::TemporaryFolder;

// --- commands over loopback ---------------------------------------------------------------

// The emulator's command handling on a connector of its own, in this process, and a client
// connector that talks to it over 127.0.0.1.
class Loopback : public ::testing::Test {
  protected:
    // The server listens on a port the system picks and hands each JsonNetworkCommand to handler_.
    // The client is started as a server as well before any command is sent. If an ASSERT fails in
    // SetUp, gtest skips the test body.
    void SetUp() override {
        ASSERT_TRUE(server_.StartServer("127.0.0.1", 0));
        server_.RegisterNetworkCommandHandler("JsonNetworkCommand", &handler_);
        ASSERT_TRUE(client_.StartServer("127.0.0.1", 0));
    }

    // The port chosen at SetUp; every command of the fixture goes there.
    unsigned Port() const { return static_cast<unsigned>(server_.GetServerPort()); }

    // Sends a command text under id `id` and returns the parsed reply (null when none came).
    rapidjson::Document SendText(const std::string& text, const std::string& id) {
        ReplyCapture capture;
        const std::string replyName = "JsonNetworkResponse:" + id;
        rapidjson::Document reply;
        // SendCommandSync waits up to 10000 ms for a message named JsonNetworkResponse:<id>. If
        // none comes, the returned document is still null, and Succeeded and ErrorOf treat it as
        // no reply.
        if (!client_.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", text.data(),
                                     text.size(), &capture, replyName.c_str(), 10000)) {
            ADD_FAILURE() << "no reply to " << text.substr(0, 200);
            return reply;
        }
        // The raw text is kept, so tests can check the reply's bytes after it has been parsed.
        lastReplyText_ = capture.Text();
        // UTF-8 is checked on the raw bytes the client received, before they are parsed.
        EXPECT_TRUE(IsUtf8(lastReplyText_)) << lastReplyText_.substr(0, 300);
        // A parse error is reported as a failure, but the document is returned anyway.
        reply.Parse<kInputParseFlags>(lastReplyText_.c_str());
        EXPECT_FALSE(reply.HasParseError()) << lastReplyText_.substr(0, 300);
        return reply;
    }

    // `param`: the Param members besides MessageID, as JSON text without braces.
    rapidjson::Document Send(const std::string& name, const std::string& param = "",
                             const std::string& data = "{}") {
        // Ids start at 1001 and grow by one per command. Each reply name is therefore unique
        // within a test, and one command's answer cannot be taken for another's.
        const std::string id = std::to_string(++lastId_);
        // The name, param and data are pasted in without escaping, so param must be valid JSON
        // members and data a valid JSON value. For example, the first command of a test,
        // Send("GetFilter"), gives {"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"MessageID":
        // "1001"}}, {"Data": {}}]}.
        const std::string text =
            "{\"JsonCommand\": [{\"Name\": \"" + name + "\"}, {\"Param\": {\"MessageID\": \"" + id +
            "\"" + (param.empty() ? "" : ", " + param) + "}}, {\"Data\": " + data + "}]}";
        return SendText(text, id);
    }

    // Sends and expects success; returns the reply.
    rapidjson::Document Ok(const std::string& name, const std::string& param = "",
                           const std::string& data = "{}") {
        // EXPECT, not ASSERT: a failed step is reported, the reply is still returned, and the test
        // goes on.
        rapidjson::Document reply = Send(name, param, data);
        EXPECT_TRUE(Succeeded(reply)) << name << ": " << ErrorOf(reply);
        return reply;
    }

    // Replies keep the command's envelope: entry 0 holds the Name, entry 1 the Param and entry 2
    // the Data.
    static const JsonValue& ParamOf(const JsonValue& reply) {
        return reply["JsonCommand"][1]["Param"];
    }
    static const JsonValue& DataOf(const JsonValue& reply) {
        return reply["JsonCommand"][2]["Data"];
    }
    static bool Succeeded(const JsonValue& reply) {
        // A null document from a missing reply counts as a failure and is never indexed.
        return reply.IsObject() && ParamOf(reply)["Success"].GetBool();
    }
    static std::string ErrorOf(const JsonValue& reply) {
        // Gives an empty text when there is no reply or the reply has no ErrorMessage, so
        // searching it for any nonempty expected text fails.
        if (!reply.IsObject() || !ParamOf(reply).HasMember("ErrorMessage")) return "";
        return ParamOf(reply)["ErrorMessage"].GetString();
    }

    // Uploads the table of docs/maintainers/protocol.md's GetData example.
    void UploadExampleTable() {
        // Replace mode with 3 rows. Each AddColumn sends all 3 values of one column, with nulls in
        // different rows, and EndModifyTable commits. Many tests start from this table.
        Ok("BeginModifyTable",
           R"("NameOfTable": "MainTable", "NumOfEntries": 3, "Mode": "Replace", )"
           R"("TableDescription": "Python")");
        Ok("AddColumn", R"("NameOfColumn": "Power", "TypeOfColumn": "Float", "UnitOfColumn": "kW")",
           R"({"Power": [1.5, null, 3]})");
        Ok("AddColumn", R"("NameOfColumn": "Site", "TypeOfColumn": "String")",
           R"({"Site": ["North", "South", null]})");
        Ok("AddColumn", R"("NameOfColumn": "Ok", "TypeOfColumn": "Bool")",
           R"({"Ok": [true, false, true]})");
        // Dates come both with a space and with T as the separator, and one has a fraction of a
        // second.
        Ok("AddColumn", R"("NameOfColumn": "Time", "TypeOfColumn": "Date")",
           R"({"Time": ["2023-06-15 12:00:00", null, "2023-06-15T12:15:00.250"]})");
        // A 1DCurve value is a pair of lists, x values then y values, of equal length.
        Ok("AddColumn", R"("NameOfColumn": "Spectrum", "TypeOfColumn": "1DCurve")",
           R"({"Spectrum": [[[0, 1, 2], [100, -10, 30]], null, [[0], [5]]]})");
        Ok("EndModifyTable");
    }

    // handler_ calls this from the connector's thread when CloseOrvalith arrives. The count is
    // raised under closeMutex_, and waiters are woken after the lock is released.
    void CloseRequested() {
        {
            std::lock_guard<std::mutex> lock(closeMutex_);
            ++closeRequests_;
        }
        closeChanged_.notify_all();
    }

    std::mutex closeMutex_;
    std::condition_variable closeChanged_;
    int closeRequests_ = 0;
    // The argument list is what GetEmulatorInfo reports back, and the lambda is the close request.
    // handler_ is declared before server_, so it is built before, and destroyed after, the
    // connector that is given its address.
    CommandHandler handler_{{"orvalith-emulator", "--test", "1"}, [this] { CloseRequested(); }};
    OrvalithNetworkConnector server_{""};
    OrvalithNetworkConnector client_{""};
    int lastId_ = 1000;
    std::string lastReplyText_;  // of the last SendText
};

TEST_F(Loopback, HandshakeAndEmulatorInfo) {
    // The client's name is taken as it is given and reappears later in GetEmulatorInfo's Clients.
    const auto registered = Ok(
        "RegisterClient", R"("NameOfClient": "RaduviroDa", "MajorVersion": 1, "MinorVersion": 2, )"
                          R"("BugfixVersion": 3)");
    EXPECT_TRUE(ParamOf(registered)["SupportsGetVersionInfo"].GetBool());
    // The reply repeats the command's Name entry exactly and leaves Data empty.
    EXPECT_EQ(ToJson(registered["JsonCommand"][0]), R"({"Name":"RegisterClient"})");
    EXPECT_EQ(ToJson(DataOf(registered)), "{}");

    const auto version = Ok("GetVersionInfo");
    EXPECT_STREQ(ParamOf(version)["ProductName"].GetString(), "Orvalith Emulator");
    EXPECT_TRUE(ParamOf(version)["VersionName"].IsString());
    EXPECT_TRUE(ParamOf(version)["VersionNumber"].IsInt());

    const auto info = Ok("GetEmulatorInfo");
    // The arguments reported are the ones given to handler_ in the fixture, not this test
    // program's own.
    EXPECT_EQ(ToJson(ParamOf(info)["Arguments"]), R"(["orvalith-emulator","--test","1"])");
#ifdef _WIN32
    // The handler runs inside this process, so the Pid it reports is this process's own.
    const std::int64_t ownPid = ::_getpid();
#else
    const std::int64_t ownPid = ::getpid();
#endif
    EXPECT_EQ(ParamOf(info)["Pid"].GetInt64(), ownPid);
    // Port is the port the server connector listens on.
    EXPECT_EQ(ParamOf(info)["Port"].GetInt(), static_cast<int>(Port()));
    EXPECT_EQ(ToJson(ParamOf(info)["Clients"]), R"(["RaduviroDa"])");
}

TEST_F(Loopback, GetDataSendsTheTableInTheRequestedDateFormat) {
    UploadExampleTable();
    // The format drops the seconds and the fraction, so 2023-06-15T12:15:00.250 is sent as
    // 15.06.2023 12:15. An empty SelectionName and LimitToFocus false mean every row is sent.
    const auto reply =
        Ok("GetData",
           R"("DateTimeFormat": "%d.%m.%Y %H:%M", "LimitToFocus": false, "SelectionName": "")");
    // Floats come back with a decimal point (3 becomes 3.0), and nulls stay in their rows.
    // unitOfColumn appears only for a column that was given a unit.
    EXPECT_EQ(
        ToJson(DataOf(reply)),
        R"({"GetDataResponse":[)"
        R"({"name":"Power","type":"Float","unitOfColumn":"kW","data":[1.5,null,3.0]},)"
        R"({"name":"Site","type":"String","data":["North","South",null]},)"
        R"({"name":"Ok","type":"Bool","data":[true,false,true]},)"
        R"({"name":"Time","type":"Date","data":["15.06.2023 12:00",null,"15.06.2023 12:15"]},)"
        R"({"name":"Spectrum","type":"1DCurve",)"
        R"("data":[[[0.0,1.0,2.0],[100.0,-10.0,30.0]],null,[[0.0],[5.0]]]}]})");
}

TEST_F(Loopback, GetDataLimitsToASelectionAndToTheFocus) {
    UploadExampleTable();
    // Ends marks rows 0 and 2.
    Ok("SetSelection", R"("SelectionName": "Ends", "Description": "first and last")",
       R"({"SelectionData": [true, false, true]})");
    // With no SelectionName the marks become the Focus, here rows 1 and 2.
    Ok("SetSelection", R"("Description": "the last two")",
       R"({"SelectionData": [false, true, true]})");
    struct Case {
        const char* param;
        const char* sites;  // the Site column's data
    };
    // Site holds North, South, null. No limit gives all three rows. Ends gives rows 0 and 2. The
    // Focus gives rows 1 and 2. Both together give only row 2, which is the null.
    const Case cases[] = {
        {R"("SelectionName": "", "LimitToFocus": false)", R"(["North","South",null])"},
        {R"("SelectionName": "Ends", "LimitToFocus": false)", R"(["North",null])"},
        {R"("SelectionName": "", "LimitToFocus": true)", R"(["South",null])"},
        {R"("SelectionName": "Ends", "LimitToFocus": true)", R"([null])"},
    };
    for (const Case& c : cases) {
        const auto reply = Ok("GetData", c.param);
        // Entry 1 of the reply is the Site column.
        EXPECT_EQ(ToJson(DataOf(reply)["GetDataResponse"][1]["data"]), c.sites) << c.param;
    }
    // An unknown selection name fails the whole command, and the reply then carries no data.
    const auto unknown = Send("GetData", R"("SelectionName": "Nope")");
    EXPECT_FALSE(Succeeded(unknown));
    EXPECT_EQ(ErrorOf(unknown), "GetData: there is no condition named \"Nope\"");
    EXPECT_FALSE(DataOf(unknown).HasMember("GetDataResponse"));
}

TEST_F(Loopback, StagedUploadFillsEmptyColumnsWithSlices) {
    // Five rows, mode Auto, and no table name given.
    Ok("BeginModifyTable", R"("NumOfEntries": 5, "Mode": "Auto")");
    // add-empty sends only the meta-columns' values.
    Ok("AddColumn",
       R"("NameOfColumn": "Level", "TypeOfColumn": "Float", "MetaInfoNames": ["Unit"], )"
       R"("MetaInfoTypes": ["String"])",
       R"({"Unit": ["m", "m", "cm", null, "m"]})");
    // The first slice fills rows 0 and 1. TypeOfColumn may be given again or, as in the next
    // slice, left out.
    Ok("WriteValuesToColumn",
       R"("StartIndex": 0, "NameOfColumn": "Level", "TypeOfColumn": "Float")",
       R"({"Level": [1, 2]})");
    // Rows 2 to 4 follow, with a null among them.
    Ok("WriteValuesToColumn", R"("StartIndex": 2, "NameOfColumn": "Level")",
       R"({"Level": [3, null, 5]})");
    // Two values from row 4 would need rows 4 and 5, but the column has only rows 0 to 4.
    const auto outside = Send("WriteValuesToColumn", R"("StartIndex": 4, "NameOfColumn": "Level")",
                              R"({"Level": [6, 7]})");
    EXPECT_EQ(
        ErrorOf(outside),
        "WriteValuesToColumn: 2 values from row 4 of column \"Level\" do not fit into its 5 rows");
    // A text in a Float slice is refused, and the message names the row and the value.
    const auto wrongType =
        Send("WriteValuesToColumn", R"("StartIndex": 0, "NameOfColumn": "Level")",
             R"({"Level": ["high"]})");
    EXPECT_NE(ErrorOf(wrongType).find("row 0: the text \"high\" is not a Float"), std::string::npos)
        << ErrorOf(wrongType);
    Ok("EndModifyTable");
    // Neither refused slice changed anything: the column reads 1, 2, 3, null, 5. Meta-columns come
    // back with their own name, type and data.
    const auto reply = Ok("GetData", R"("SelectionName": "")");
    EXPECT_EQ(ToJson(DataOf(reply)["GetDataResponse"]),
              R"([{"name":"Level","type":"Float","meta-columns":[{"name":"Unit","type":"String",)"
              R"("data":["m","m","cm",null,"m"]}],"data":[1.0,2.0,3.0,null,5.0]}])");
}

TEST_F(Loopback, AFailedUploadLeavesTheCommittedTable) {
    UploadExampleTable();
    // The committed table as GetData sends it, kept to compare after each step.
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);
    // Append adds 3 rows but supplies only Power, not the other committed columns.
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Append")");
    Ok("AddColumn", R"("NameOfColumn": "Power", "TypeOfColumn": "Float")",
       R"({"Power": [1, 2, 3]})");
    // The commit fails, and the message names Site as missing.
    const auto end = Send("EndModifyTable");
    EXPECT_NE(ErrorOf(end).find("column \"Site\" is missing"), std::string::npos) << ErrorOf(end);
    // The failed commit left the committed table as it was.
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
    // Abort succeeds, so the transaction was still open after the failed commit; EndModifyTable
    // with no transaction open is refused, as the bad-input cases show. Aborting changes nothing
    // either.
    Ok("EndModifyTable", R"("Abort": true)");
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
}

TEST_F(Loopback, BadInputGetsAMessageThatSaysWhatIsWrong) {
    struct Case {
        const char* name;
        const char* param;
        const char* data;
        const char* error;
    };
    // Each case is a command that must fail, together with a piece of text its error must hold.
    // The cases run in order on one handler after UploadExampleTable has committed, so no
    // transaction is open; the AddColumn and EndModifyTable cases rely on that.
    const Case cases[] = {
        {"NoSuchCommand", "", "{}", "Unknown command NoSuchCommand"},
        {"SaveImage", "", "{}", "SaveImage: ViewID is missing"},
        {"SaveImage", R"("ViewID": "Table", "FilePath": "/tmp/x.jpg")", "{}",
         "this emulator writes PNG files only; the name must end in .png"},
        {"GetImage", R"("ViewID": "Table", "ParameterNames": ["width"])", R"({"width": "wide"})",
         "image parameter width must be a number, not the text \"wide\""},
        {"GetImage", R"("ViewID": "Table", "ParameterNames": ["height"])", "{}",
         "image parameter height has no value in Data"},
        {"GetImage", R"("ViewID": "Table", "ParameterNames": ["title"])", R"({"title": 3})",
         "image parameter title must be true, false or a text"},
        {"ExportViewImage", R"("ViewName": "Table", "FilePath": "a.png", "ImageHeight": 5000)",
         "{}", "image parameter ImageHeight is 5000; it must be from 1 to 4096"},
        {"RunScriptCommand", R"("Command": "RowCount", "Args": "{}")", "{}",
         "Args must be the JSON text of a list, not"},
        {"RunScriptCommand", R"("Command": "Echo", "KeywordArgs": "{")", "{}",
         "KeywordArgs is not JSON text"},
        {"RunScriptCommand", R"("Command": "Echo", "ScriptLanguage": "Lua")", "{}",
         "ScriptLanguage \"Lua\" is not offered"},
        {"RunScriptCommand", R"("Command": "SetFilterRange", "Args": "[\"Power\", 3, 1]")", "{}",
         "low is greater than high"},
        {"AddToolbarButton", "", "{}", "AddToolbarButton: CallbackID is missing"},
        {"AddToolbarButton", R"("CallbackID": "")", "{}", "CallbackID is empty"},
        {"AddColumn", R"("NameOfColumn": "a")", R"({"a": [1]})",
         "AddColumn: no modify transaction is open; BeginModifyTable opens one"},
        {"EndModifyTable", "", "{}", "EndModifyTable: no modify transaction is open"},
        {"BeginModifyTable", R"("NumOfEntries": 0)", "{}",
         "NumOfEntries must be from 1 to 100000000, not 0"},
        {"BeginModifyTable", R"("NumOfEntries": "3")", "{}",
         "NumOfEntries must be a whole number, not the text \"3\""},
        {"BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Sideways")", "{}",
         "unknown Mode \"Sideways\""},
        {"BeginModifyTable", "", "{}", "NumOfEntries is missing"},
        {"GetData", R"("DateTimeFormat": "%Y %j")", "{}", "uses %j"},
        {"GetData", R"("LimitToFocus": 1)", "{}", "LimitToFocus must be true or false"},
        {"GetClassification", R"("ClassificationName": "Nope")", "{}",
         "there is no classification (String column) \"Nope\""},
        {"GetClassification", R"("ClassificationName": 5)", "{}",
         "ClassificationName must be text"},
        {"SetSelection", "", R"({"SelectionData": [true]})", "SelectionData has 1 entries"},
        {"SetSelection", "", R"({"SelectionData": [true, 0, 1]})",
         "SelectionData entry 1 is the number 0, not true or false"},
        {"SetSelection", "", "{}", "Data has no SelectionData"},
        {"SetSelection", R"("SelectionName": "<Focus>")",
         R"({"SelectionData": [true, true, true]})", "reserved"},
        {"SetSelectedColumns", "", R"({"SelectionColumns": ["Power", "Nope"]})",
         "the table has no column \"Nope\""},
        {"SetSelectedColumns", "", R"({"SelectionColumns": "Power"})", "must be a list of texts"},
        {"StartDashboard", R"("ID": "Cockpit 9", "AttemptAutomaticRoleAssignment": false)", "{}",
         "unknown cockpit \"Cockpit 9\"; this emulator has Overview, Quality"},
        {"GetViewData", R"("ViewName": "Table")", "{}", "no cockpit is open"},
        {"LoadSession", R"("Filename": "/nonexistent/s.json", "RestoreData": "auto")", "{}",
         "cannot read the session file /nonexistent/s.json"},
        {"LoadSession", R"("Filename": "s.json", "RestoreData": "maybe")", "{}",
         "unknown RestoreData \"maybe\""},
        {"SaveSession", R"("FilePath": "/nonexistent/s.json", "Mode": "Embedded")", "{}",
         "cannot write the session file"},
        {"SaveSession", R"("FilePath": "s.json", "Mode": "Zipped")", "{}",
         "unknown Mode \"Zipped\""},
        {"SaveSession", R"("Mode": "Embedded")", "{}", "FilePath is missing"},
    };
    // With the example table in place, commands that need data fail because of their own input
    // rather than an empty table, and the test can check that none of them changed it.
    UploadExampleTable();
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);
    for (const Case& c : cases) {
        const auto reply = Send(c.name, c.param, c.data);
        // ASSERT stops the loop at the first command that gets no reply at all.
        ASSERT_TRUE(reply.IsObject()) << c.name;
        EXPECT_FALSE(Succeeded(reply)) << c.name << " " << c.param;
        EXPECT_NE(ErrorOf(reply).find(c.error), std::string::npos)
            << c.name << " " << c.param << ": " << ErrorOf(reply);
        // Even a refused command, an unknown one included, is answered under its own Name, with
        // empty Data.
        EXPECT_STREQ(reply["JsonCommand"][0]["Name"].GetString(), c.name);
        EXPECT_EQ(ToJson(DataOf(reply)), "{}") << c.name;
    }
    // After every refusal the table is the same as before.
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
}

TEST_F(Loopback, TextsThatAreNotUnicodeAreRefusedAndChangeNothing) {
    UploadExampleTable();
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);
    // This Append transaction stays open through each refused case below.
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Append")");
    struct Case {
        const char* title;
        std::string name;
        std::string param;
        std::string data;
        const char* error;
    };
    // 30 two-byte characters make 60 bytes. The IsUtf8 check on the reply catches a message that
    // quotes this text and cuts it inside a character.
    const std::string e30 = [] {
        std::string text;
        for (int i = 0; i < 30; ++i) text += "\xC3\xA9";  // é, cut at 40 bytes in messages
        return text;
    }();
    const std::vector<Case> cases = {
        {"a lone low surrogate in a value", "AddColumn",
         R"("NameOfColumn": "Site", "TypeOfColumn": "String")",
         R"({"Site": ["x", "caf\udce9", null]})",
         "lone surrogate \\udce9, which is not a character: text must be valid Unicode "
         "(UTF-8) (in column \"Site\", row 1); nothing was changed"},
        {"a lone high surrogate in a value", "AddColumn",
         R"("NameOfColumn": "Site", "TypeOfColumn": "String")", R"({"Site": ["x", "y", "\ud83d"]})",
         "the command is refused: a text holds the lone surrogate \\ud83d without its low half, "
         "which is not a character: text must be valid Unicode (at byte 154, column \"Site\", "
         "row 2)"},
        {"in the column name", "AddColumn", R"("NameOfColumn": "Pow\udce9r")",
         R"({"Power": [1, 2, 3]})", "(in Param \"NameOfColumn\")"},
        {"in a Data member name", "AddColumn", R"("NameOfColumn": "Power")",
         R"({"Power": [1, 2, 3], "\udce9": [1]})", "a member name in JsonCommand[2].Data"},
        {"in a slice", "WriteValuesToColumn",
         R"("NameOfColumn": "Site", "StartIndex": 0, "TypeOfColumn": "String")",
         R"({"Site": ["\udc80"]})", "in column \"Site\", row 0"},
        {"in the text of script arguments", "RunScriptCommand",
         R"("Command": "Echo", "Args": "[\"caf\\udce9\"]")", "{}",
         "Args is refused: a text holds the lone surrogate \\udce9"},
        {"a long text of the wrong type", "AddColumn",
         R"("NameOfColumn": "Power", "TypeOfColumn": "Float")",
         R"({"Power": [1, ")" + e30 + R"(", 3]})", "row 1: the text"},
    };
    // Each case must fail and its error must name where the bad text sits. The reply bytes must
    // stay UTF-8 even while the message quotes the bad text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto reply = Send(c.name, c.param, c.data);
        ASSERT_TRUE(reply.IsObject());
        EXPECT_FALSE(Succeeded(reply));
        EXPECT_NE(ErrorOf(reply).find(c.error), std::string::npos) << ErrorOf(reply);
        EXPECT_TRUE(IsUtf8(lastReplyText_));
    }
    // The transaction took none of it: the same rows appended again.
    Ok("AddColumn", R"("NameOfColumn": "Power", "TypeOfColumn": "Float")",
       R"({"Power": [1.5, null, 3]})");
    Ok("AddColumn", R"("NameOfColumn": "Site", "TypeOfColumn": "String")",
       R"({"Site": ["North", "South", null]})");
    Ok("AddColumn", R"("NameOfColumn": "Ok", "TypeOfColumn": "Bool")",
       R"({"Ok": [true, false, true]})");
    Ok("AddColumn", R"("NameOfColumn": "Time", "TypeOfColumn": "Date")",
       R"({"Time": ["2023-06-15 12:00:00", null, "2023-06-15T12:15:00.250"]})");
    Ok("AddColumn", R"("NameOfColumn": "Spectrum", "TypeOfColumn": "1DCurve")",
       R"({"Spectrum": [[[0, 1, 2], [100, -10, 30]], null, [[0], [5]]]})");
    Ok("EndModifyTable");
    const auto after = Ok("GetData");
    // 3 committed rows plus the 3 appended rows make 6, so the open transaction still accepted
    // exactly the columns it would have before the refusals.
    EXPECT_EQ(DataOf(after)["GetDataResponse"][1]["data"].Size(), 6u);
    // UploadExampleTable begins its own Replace right after this one. Both begins must succeed,
    // and the table ends as it was before the append.
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Replace")");
    UploadExampleTable();
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);

    // A command that is not JSON because of a lone surrogate still gets its answer.
    const auto broken =
        SendText(R"({"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"MessageID": "79", )"
                 R"("Note": "\ud800"}}, {"Data": {}}]})",
                 "79");
    // The surrogate sits in a Param member that GetFilter does not use. The reply still comes
    // under id 79 and names that member.
    EXPECT_NE(ErrorOf(broken).find("lone surrogate \\ud800"), std::string::npos) << ErrorOf(broken);
    EXPECT_NE(ErrorOf(broken).find("Param \"Note\""), std::string::npos) << ErrorOf(broken);
}

TEST(CommandReplies, AreUtf8EvenWhenTheEmulatorsArgumentsAreNot) {
    // The handler is used without any connector: Execute takes the command text and returns the
    // reply text directly. No close callback is given, and the third argument takes a text and
    // drops it.
    CommandHandler handler({"orvalith-emulator", "--x=caf\xE9"}, nullptr,
                           [](const std::string&) {});
    const auto result = handler.Execute(
        R"({"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "1"}}, )"
        R"({"Data": {}}]})",
        0);
    EXPECT_TRUE(IsUtf8(result.reply));
    // The byte \xE9 on its own is not UTF-8. The reply must carry the argument with that byte
    // replaced by the three bytes EF BF BD instead of copying it through.
    EXPECT_NE(result.reply.find("--x=caf\xEF\xBF\xBD"), std::string::npos) << result.reply;
}

// Long lists go through the reader's threads and the reply's spliced parts: every value must
// come back bit for bit, for every row and for the rows of the Focus, in staged slices too.
TEST_F(Loopback, LongFloatColumnsComeBackExactly) {
    // 150000 rows need three slices of at most 70000 below.
    constexpr std::size_t kRows = 150000;
    // A fixed seed sends the same values on every run.
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::uint64_t> bits;
    std::vector<double> a(kRows), b(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        const std::uint64_t x = bits(random);
        // 64 random bits read as a double reach every sign, exponent and mantissa, subnormals
        // included. memcpy is the defined way to reinterpret them.
        std::memcpy(&a[i], &x, sizeof x);
        // Non-finite patterns, and every row whose index is 7 modulo 1000 (7, 1007, 2007, ...),
        // become NaN. NaN is sent as NaN and must come back null.
        if (!std::isfinite(a[i]) || i % 1000 == 7) a[i] = kNaN;
        // Every third row holds its own index as an exact whole number. The other rows take the
        // top 53 bits, x >> 11, scaled by 2^-53 into [0, 1) with a full mantissa.
        b[i] = i % 3 == 0 ? static_cast<double>(i) : std::ldexp(static_cast<double>(x >> 11), -53);
    }
    // Built by appending: MinGW's GCC 12 at -O3 warns falsely about "literal" + std::string&&.
    auto list = [](const char* name, const std::vector<double>& values, std::size_t begin,
                   std::size_t end) {
        std::string text = "{\"";
        text += name;
        text += "\": [";
        for (std::size_t i = begin; i < end; ++i) {
            char number[40];
            // to_chars with no format writes the shortest text that reads back as the same double,
            // so whether the values come back exactly depends only on the emulator's reading and
            // writing. NaN is written as NaN, and strcpy's result plus 3 points just past it. 40
            // characters hold any shortest double.
            char* last = std::isnan(values[i]) ? std::strcpy(number, "NaN") + 3
                                               : std::to_chars(number, number + 40, values[i]).ptr;
            // Values are joined with ", "; for example, list("a", a, 0, 2) gives {"a": [a0, a1]}.
            if (i != begin) text += ", ";
            text.append(number, last);
        }
        text += "]}";
        return text;
    };
    std::string begin = "\"NumOfEntries\": ";
    begin += std::to_string(kRows);
    begin += R"(, "Mode": "Replace")";
    Ok("BeginModifyTable", begin);
    // Column a arrives in one command of 150000 values.
    Ok("AddColumn", R"("NameOfColumn": "a", "TypeOfColumn": "Float")", list("a", a, 0, kRows));
    // Column b is created empty and then filled slice by slice.
    Ok("AddColumn", R"("NameOfColumn": "b", "TypeOfColumn": "Float")");
    // Slices start at 0, 70000 and 140000; min clips the last one to rows 140000 up to 150000.
    for (std::size_t start = 0; start < kRows; start += 70000) {
        std::string param = "\"NameOfColumn\": \"b\", \"StartIndex\": ";
        param += std::to_string(start);
        Ok("WriteValuesToColumn", param, list("b", b, start, std::min(kRows, start + 70000)));
    }
    Ok("EndModifyTable");
    std::vector<std::uint8_t> focus(kRows);
    std::string marks = "{\"SelectionData\": [";
    for (std::size_t i = 0; i < kRows; ++i) {
        // The Focus is every row whose index is not a multiple of 5: 120000 of the 150000 rows.
        focus[i] = i % 5 != 0;
        if (i) marks += ",";
        marks += focus[i] ? "true" : "false";
    }
    marks += "]}";
    // An empty SelectionName sets the Focus.
    Ok("SetSelection", R"("SelectionName": "")", marks);

    for (const bool limit : {false, true}) {
        SCOPED_TRACE(limit ? "the Focus" : "every row");
        // Once for every row and once for only the Focus rows, both in table order.
        const auto reply = Ok("GetData", limit ? R"("LimitToFocus": true)" : "");
        const JsonValue& columns = DataOf(reply)["GetDataResponse"];
        ASSERT_EQ(columns.Size(), 2u);
        std::size_t wrong = 0;
        for (const auto& [column, values] : {std::pair{0, &a}, std::pair{1, &b}}) {
            const JsonValue& data = columns[column]["data"];
            // `at` walks the reply while `row` walks the rows sent, skipping rows outside the
            // Focus. A reply that is too short counts one error and ends that column; the check
            // after the loop catches a reply that is too long.
            std::size_t at = 0;
            for (std::size_t row = 0; row < kRows; ++row) {
                if (limit && !focus[row]) continue;
                const double want = (*values)[row];
                if (at >= data.Size()) {
                    ++wrong;
                    break;
                }
                const JsonValue& got = data[static_cast<rapidjson::SizeType>(at++)];
                if (std::isnan(want)) {
                    wrong += !got.IsNull();
                } else {
                    const double value = got.IsNumber() ? got.GetDouble() : kNaN;
                    // Bytes are compared, so even 0.0 against -0.0 counts as wrong. A non-number
                    // in the reply becomes NaN and fails the comparison.
                    wrong += std::memcmp(&value, &want, sizeof value) != 0;
                }
            }
            EXPECT_EQ(at, data.Size());
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Long lists of numbers in an upload are read outside the JSON document; what a command makes
// of them, and says about them, must be what it made of them inside it.
TEST_F(Loopback, LongNumberListsOfAnUploadMeanWhatTheyMeantInTheDocument) {
    constexpr std::size_t kRows = 10000;  // beyond the length from which lists are kept apart
    // kRows values: `head`, then 7, 8, 9, ...
    auto list = [](const std::string& name, const std::string& head, std::size_t count) {
        // The list is `head`, then numbers counting on from the number of head values. A head of 7
        // values (6 commas) continues with 7, 8, ... up to count − 1, so row i holds i after the
        // head.
        std::string text = "{\"" + name + "\": [" + head;
        for (std::size_t i = std::count(head.begin(), head.end(), ',') + 1; i < count; ++i) {
            text += ", ";
            text += std::to_string(i);
        }
        return text + "]}";
    };
    // No Mode is given here.
    Ok("BeginModifyTable", "\"NumOfEntries\": " + std::to_string(kRows));
    // The head holds 2^64 − 1, −2^63, null, NaN, −Infinity, 2.5 and 0, and the rest runs from 7 to
    // 9999.
    Ok("AddColumn", R"("NameOfColumn": "f", "TypeOfColumn": "Float")",
       list("f", "18446744073709551615, -9223372036854775808, null, NaN, -Infinity, 2.5, 0",
            kRows));
    // Only nulls fit a column of another type, and the first value that does not is named as
    // the document named it.
    Ok(
        "AddColumn", R"("NameOfColumn": "b", "TypeOfColumn": "Bool")", "{\"b\": [" + [] {
            // A lambda called at once: "null", then ", null" another 9999 times, for 10000 nulls
            // in all.
            std::string nulls = "null";
            for (std::size_t i = 1; i < kRows; ++i) nulls += ", null";
            return nulls;
        }() + "]}");
    // Each case must be refused, quoting the value as the document wrote it; 18446744073709551615
    // appears whole, not as the double it rounds to. The last case sends 1 and then 1 to 10000,
    // which is 10001 values for 10000 rows.
    const struct {
        std::string param, data, error;
    } refused[] = {
        {R"("NameOfColumn": "s", "TypeOfColumn": "String")", list("s", "null, null, 3", kRows),
         R"(AddColumn: column "s", row 2: the number 3 is not a String value (text or null))"},
        {R"("NameOfColumn": "s", "TypeOfColumn": "Date")", list("s", "null, 2.5", kRows),
         "row 1: the number 2.5 is not a Date value"},
        {R"("NameOfColumn": "s", "TypeOfColumn": "Bool")", list("s", "18446744073709551615", kRows),
         "row 0: the number 18446744073709551615 is not a Bool value"},
        {R"("NameOfColumn": "s", "TypeOfColumn": "Float")", list("s", "1", kRows + 1),
         "column \"s\" has 10001 values, but the table being modified has 10000 rows"},
    };
    for (const auto& c : refused) {
        const auto reply = Send("AddColumn", c.param, c.data);
        EXPECT_NE(ErrorOf(reply).find(c.error), std::string::npos) << ErrorOf(reply);
    }
    // w is created empty and then written in full by one slice starting at row 0.
    Ok("AddColumn", R"("NameOfColumn": "w", "TypeOfColumn": "Float")");
    Ok("WriteValuesToColumn", R"("NameOfColumn": "w", "StartIndex": 0)", list("w", "-1", kRows));
    Ok("EndModifyTable");

    const auto reply = Ok("GetData");
    const JsonValue& columns = DataOf(reply)["GetDataResponse"];
    ASSERT_EQ(columns.Size(), 3u);
    const JsonValue& f = columns[0]["data"];
    ASSERT_EQ(f.Size(), kRows);
    // 2^64 − 1 has no exact double and rounds to 2^64, the same as the literal
    // 18446744073709551615.0. −2^63 is exact.
    EXPECT_EQ(f[0].GetDouble(), 18446744073709551615.0);
    EXPECT_EQ(f[1].GetDouble(), -9223372036854775808.0);
    // null, NaN and −Infinity all come back as null.
    for (rapidjson::SizeType i : {2, 3, 4}) EXPECT_TRUE(f[i].IsNull()) << i;
    EXPECT_EQ(f[5].GetDouble(), 2.5);
    // The last row holds 9999, continuing the count after the head.
    EXPECT_EQ(f[kRows - 1].GetDouble(), static_cast<double>(kRows - 1));
    EXPECT_EQ(columns[1]["type"].GetString(), std::string("Bool"));
    EXPECT_TRUE(columns[1]["data"][kRows - 1].IsNull());
    // Row 0 of w holds −1, the head of its slice.
    EXPECT_EQ(columns[2]["data"][0].GetDouble(), -1.0);

    // Other commands see such a list in the document.
    const auto marks =
        Send("SetSelection", R"("SelectionName": "")", list("SelectionData", "1", kRows));
    // SetSelection reads such a long list as well: the number 1 in entry 0 is refused, not taken
    // as true.
    EXPECT_EQ(ErrorOf(marks),
              "SetSelection: SelectionData entry 0 is the number 1, not true or false");
}

TEST_F(Loopback, MalformedCommandsAreAnsweredWhenTheirIdCanBeFound) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Each text holds the id 77. The first is cut off before its closing brackets, the second
    // lacks a Name, the third has a list as its Data, and the fourth holds the byte \xff inside a
    // string. The last has MessageID as a number and an empty third entry, and it must still
    // succeed.
    const Case cases[] = {
        {R"({"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"MessageID": "77"}}, {"Data": {})",
         "the command is not valid JSON"},
        {R"({"JsonCommand": [{"Param": {"MessageID": "77"}}, {"Data": {}}]})",
         "the command envelope has no Name"},
        {R"({"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"MessageID": "77"}}, )"
         R"({"Data": [1]}]})",
         "the Data of the command is not an object"},
        {"{\"JsonCommand\": [{\"Name\": \"GetFilter\"}, {\"Param\": {\"MessageID\": \"77\"}}, "
         "{\"Data\": {\"x\": \"\xff\"}}]}",
         "the command is not valid JSON: Invalid encoding"},
        {R"({"JsonCommand": [{"Name": "GetData"}, {"Param": {"MessageID": 77}}, {}]})", nullptr},
    };
    for (const Case& c : cases) {
        // Every reply is awaited as JsonNetworkResponse:77.
        const auto reply = SendText(c.text, "77");
        ASSERT_TRUE(reply.IsObject()) << c.text;
        if (c.error == nullptr) {
            EXPECT_TRUE(Succeeded(reply)) << ErrorOf(reply);
            continue;
        }
        EXPECT_FALSE(Succeeded(reply)) << c.text;
        EXPECT_NE(ErrorOf(reply).find(c.error), std::string::npos) << ErrorOf(reply);
    }
    // Deep nesting is refused before anything walks it; the message names the place.
    std::string deep =
        R"({"JsonCommand": [{"Name": "Deep"}, {"Param": {"MessageID": "78"}}, {"Data": {"x": )";
    // 100000 opening and 100000 closing brackets under Data's x. The message gives the byte at
    // which the nesting limit is passed.
    deep += std::string(100000, '[') + std::string(100000, ']') + "}}]}";
    EXPECT_EQ(ErrorOf(SendText(deep, "78")),
              "the command is refused: lists and objects are nested more than 512 levels deep "
              "(at byte 590, column \"x\", row 0)");
}

// Script arguments are JSON texts of their own, walked again to write the result: they nest as
// deep as the limit allows and no deeper, and a refusal leaves the table as it was.
TEST_F(Loopback, ScriptArgumentsNestAsDeepAsTheLimitAndNoDeeper) {
    UploadExampleTable();
    const std::string table = ToJson(DataOf(Ok("GetData")));
    // JSON text inside a JSON string: its quotes escaped.
    const auto keywords = [](std::size_t depth) {
        // keywords(2) gives {\"k\": {\"k\": 1}}, with escaped quotes because it sits inside a JSON
        // string; read as a string it is {"k": {"k": 1}}.
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\\\"k\\\": ";
        return text + "1" + std::string(depth, '}');
    };
    // Lists nested exactly kMaxJsonDepth deep, the deepest allowed.
    const std::string args = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    // Echo returns the arguments in Result as JSON text. That text is parsed again here and must
    // give back the same lists.
    const auto echoed =
        Ok("RunScriptCommand", R"("Command": "Echo", "Args": ")" + args + R"(", "KeywordArgs": ")" +
                                   keywords(kMaxJsonDepth) + "\"");
    rapidjson::Document result;
    result.Parse<kInputParseFlags>(DataOf(echoed)["Result"].GetString());
    EXPECT_EQ(ToJson(result["Args"]), args);

    // Two refusals: Args nested 100000 deep, and KeywordArgs nested one level past the limit.
    for (const std::string& param :
         {R"("Command": "Echo", "Args": ")" + std::string(100000, '[') + std::string(100000, ']') +
              "\"",
          R"("Command": "Echo", "KeywordArgs": ")" + keywords(kMaxJsonDepth + 1) + "\""}) {
        const auto refused = Send("RunScriptCommand", param);
        EXPECT_FALSE(Succeeded(refused));
        EXPECT_NE(ErrorOf(refused).find("is refused: lists and objects are nested more than 512 "
                                        "levels deep"),
                  std::string::npos)
            << ErrorOf(refused);
    }
    // Neither the echo nor the refusals changed the table.
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))), table);
}

TEST_F(Loopback, SelectionsAndClassifications) {
    UploadExampleTable();
    // A null SelectionName reads the Focus under the name <Focus>; right after an upload every row
    // is false.
    const auto focus = Ok("GetSelection", R"("SelectionName": null)");
    EXPECT_STREQ(ParamOf(focus)["Name"].GetString(), "<Focus>");
    EXPECT_EQ(ToJson(DataOf(focus)), R"({"<Focus>":[false,false,false]})");

    // Setting a named selection also makes it the Focus, as the next read shows.
    Ok("SetSelection", R"("SelectionName": "Outliers", "Description": "two")",
       R"({"SelectionData": [false, true, true]})");
    EXPECT_EQ(ToJson(DataOf(Ok("GetSelection", R"("SelectionName": null)"))),
              R"({"<Focus>":[false,true,true]})");
    EXPECT_EQ(ToJson(DataOf(Ok("GetSelection", R"("SelectionName": "Outliers")"))),
              R"({"Outliers":[false,true,true]})");
    // Unlike in GetData, an unknown selection is no error here: it comes back empty under its own
    // name.
    const auto unknown = Ok("GetSelection", R"("SelectionName": "Nope")");
    EXPECT_STREQ(ParamOf(unknown)["Name"].GetString(), "Nope");
    EXPECT_EQ(ToJson(DataOf(unknown)), R"({"Nope":[]})");

    // The filter starts with every row passing.
    EXPECT_EQ(ToJson(DataOf(Ok("GetFilter"))), R"({"GetFilterResponse":[true,true,true]})");
    // The filter is set through the state itself rather than by a command.
    handler_.WithState([](EmulatorState& state) { return state.SetFilter({1, 0, 1}).ok(); });
    EXPECT_EQ(ToJson(DataOf(Ok("GetFilter"))), R"({"GetFilterResponse":[true,false,true]})");

    const auto site = Ok("GetClassification", R"("ClassificationName": "Site")");
    EXPECT_STREQ(ParamOf(site)["Name"].GetString(), "Site");
    EXPECT_EQ(ToJson(DataOf(site)), R"({"Site":["North","South",null]})");
    // A classification must be a String column. Power is Float, so the command fails but the reply
    // still names the column.
    const auto power = Send("GetClassification", R"("ClassificationName": "Power")");
    EXPECT_STREQ(ParamOf(power)["Name"].GetString(), "Power");
    EXPECT_EQ(
        ErrorOf(power),
        "GetClassification: column \"Power\" is Float, not a classification (a String column)");

    // Full names put the table name and a slash before the column name.
    EXPECT_EQ(
        ToJson(DataOf(Ok("GetColumnNames", R"("SelectedOnly": false, "FullNames": true)"))),
        R"({"ColumnNames":["MainTable/Power","MainTable/Site","MainTable/Ok","MainTable/Time",)"
        R"("MainTable/Spectrum"]})");
    // Short and full names are both accepted. The selected columns come back in table order, Power
    // before Time, not in the order they were given.
    Ok("SetSelectedColumns", "", R"({"SelectionColumns": ["Time", "MainTable/Power"]})");
    EXPECT_EQ(ToJson(DataOf(Ok("GetColumnNames", R"("SelectedOnly": true, "FullNames": false)"))),
              R"({"ColumnNames":["Power","Time"]})");
}

TEST_F(Loopback, CockpitsAndTheirViews) {
    UploadExampleTable();
    // Merge with the same row count adds Wind beside the columns already there.
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Merge")");
    Ok("AddColumn", R"("NameOfColumn": "Wind", "TypeOfColumn": "Float")", R"({"Wind": [4, 5, 6]})");
    Ok("EndModifyTable");
    // Before a cockpit is started there are no views.
    EXPECT_EQ(ToJson(DataOf(Ok("GetViewProperties"))), R"({"Views":[]})");

    // Once Overview is started with automatic role assignment, GetEmulatorInfo reports that
    // choice.
    Ok("StartDashboard", R"("ID": "Overview", "AttemptAutomaticRoleAssignment": true)");
    EXPECT_TRUE(ParamOf(Ok("GetEmulatorInfo"))["AttemptAutomaticRoleAssignment"].GetBool());
    const auto all = Ok("GetViewProperties");
    // Overview has four views, three of them visible; the fourth, Details, is refused below as
    // hidden in a tab.
    ASSERT_EQ(DataOf(all)["Views"].Size(), 4u);
    EXPECT_EQ(ToJson(DataOf(all)["Views"][0]),
              R"({"DisplayedName":"Data table","Identifier":"Table","SupportsDataExport":true,)"
              R"("SupportsImageExport":true,"Visible":true})");
    const auto visible = Ok("GetViewProperties", R"("VisibleOnly": true)");
    std::vector<std::string> identifiers;
    for (const auto& view : DataOf(visible)["Views"].GetArray()) {
        identifiers.push_back(view["Identifier"].GetString());
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"Table", "Histogram", "Scatter"}));

    // Only rows 0 and 1 pass the filter.
    handler_.WithState([](EmulatorState& state) { return state.SetFilter({1, 1, 0}).ok(); });
    // View data holds only the rows that pass the filter: Power 1.5 and null, Wind 4 and 5.
    const auto scatter = Ok("GetViewData", R"("ViewName": "Scatter")");
    EXPECT_EQ(
        ToJson(DataOf(scatter)),
        R"({"ViewName":"Scatter","Columns":[{"name":"Power","type":"Float","unitOfColumn":"kW",)"
        R"("data":[1.5,null]},{"name":"Wind","type":"Float","data":[4.0,5.0]}]})");
    const auto histogram = Ok("GetViewData", R"("ViewName": "Histogram")");
    EXPECT_EQ(ToJson(DataOf(histogram)["Columns"][1]),
              R"({"name":"Count","type":"Float","data":[1.0]})");
    // With %Y the Time column shows only the year, and row 1 stays null.
    const auto table = Ok("GetViewData", R"("ViewName": "Table", "DateTimeFormat": "%Y")");
    EXPECT_EQ(ToJson(DataOf(table)["Columns"][3]["data"]), R"(["2023",null])");
    // A view that exists but is hidden gets a different refusal from a view the cockpit lacks.
    EXPECT_NE(ErrorOf(Send("GetViewData", R"("ViewName": "Details")")).find("hidden in a tab"),
              std::string::npos);
    EXPECT_NE(ErrorOf(Send("GetViewData", R"("ViewName": "Map")")).find("has no view \"Map\""),
              std::string::npos);

    // Starting Quality replaces Overview. Quality has a Map view, which refuses data export.
    Ok("StartDashboard", R"("ID": "Quality", "AttemptAutomaticRoleAssignment": false)");
    EXPECT_NE(
        ErrorOf(Send("GetViewData", R"("ViewName": "Map")")).find("does not support data export"),
        std::string::npos);
    // The six numbers match the nulls of each of the six columns over the filtered rows 0 and 1:
    // Power 1, Site 0, Ok 0, Time 1, Spectrum 1, Wind 0.
    const auto missing = Ok("GetViewData", R"("ViewName": "Missing values")");
    EXPECT_EQ(ToJson(DataOf(missing)["Columns"][1]["data"]), "[1.0,0.0,0.0,1.0,1.0,0.0]");
}

TEST_F(Loopback, SessionsThroughCommands) {
    TemporaryFolder folder;
    UploadExampleTable();
    Ok("SetSelection", R"("SelectionName": "Ends", "Description": "x")",
       R"({"SelectionData": [true, false, true]})");
    Ok("StartDashboard", R"("ID": "Overview", "AttemptAutomaticRoleAssignment": false)");
    // Windows paths hold backslashes, which JSON text escapes.
    std::string folderText;
    // Backslashes and quotes are escaped so the path survives inside a JSON string.
    for (const char c : folder.path().string()) {
        if (c == '\\' || c == '"') folderText += '\\';
        folderText += c;
    }
    // After this, the relative names given to SaveSession and LoadSession below are taken within
    // this folder, as the exists check shows.
    Ok("SetDefaultSaveSessionPath", "\"FilePath\": \"" + folderText + "\"");
    Ok("SaveSession", R"("FilePath": "mine.session", "Mode": "Embedded")");
    EXPECT_TRUE(fs::exists(folder.path() / "mine.session"));
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);

    // The table is replaced by a single column holding one text, with no TypeOfColumn given.
    Ok("BeginModifyTable", R"("NumOfEntries": 1, "Mode": "Replace")");
    Ok("AddColumn", R"("NameOfColumn": "other")", R"({"other": ["only"]})");
    Ok("EndModifyTable");
    EXPECT_EQ(ToJson(DataOf(Ok("GetColumnNames"))), R"({"ColumnNames":["other"]})");

    // Loading restores both the saved table and the named selection Ends.
    Ok("LoadSession", R"("Filename": "mine.session", "RestoreData": "askUser")");
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
    EXPECT_EQ(ToJson(DataOf(Ok("GetSelection", R"("SelectionName": "Ends")"))),
              R"({"Ends":[true,false,true]})");
}

TEST_F(Loopback, CloseOrvalithAsksTheOwnerToCloseAndGetsNoReply) {
    const std::string text =
        R"({"JsonCommand": [{"Name": "CloseOrvalith"}, {"Param": {}}, {"Data": {}}]})";
    // CloseOrvalith carries no MessageID and gets no reply, so nothing is awaited beyond the send.
    ASSERT_TRUE(client_.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", text.data(),
                                        text.size(), nullptr, nullptr, 5000));
    std::unique_lock<std::mutex> lock(closeMutex_);
    // The callback runs on the connector's thread. The test waits up to 10 seconds, and exactly
    // one request must arrive.
    EXPECT_TRUE(closeChanged_.wait_for(lock, 10s, [&] { return closeRequests_ > 0; }));
    EXPECT_EQ(closeRequests_, 1);
}

TEST_F(Loopback, CommandsFromSeveralClientsRunOneAtATime) {
    UploadExampleTable();
    // Four threads run 25 rounds each against the one server.
    constexpr int kClients = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // Each thread has its own connector, which no other thread touches.
            OrvalithNetworkConnector client("");
            for (int round = 0; round < kRounds; ++round) {
                // Ids stay unique across threads: client 2 in round 7 sends 300007, and its
                // GetSelection sends 3000070, one digit longer than any SetSelection id.
                const std::string id = std::to_string(100000 * (i + 1) + round);
                // Each client writes its own pattern as the Focus and reads the Focus back;
                // whatever it reads must be one whole pattern, never a mix.
                const std::string marks = i % 2 ? "[true, false, true]" : "[false, true, false]";
                const std::string set =
                    "{\"JsonCommand\": [{\"Name\": \"SetSelection\"}, {\"Param\": "
                    "{\"MessageID\": \"" +
                    id + "\"}}, {\"Data\": {\"SelectionData\": " + marks + "}}]}";
                ReplyCapture capture;
                const std::string replyName = "JsonNetworkResponse:" + id;
                // A missing reply, or one without "Success":true, counts as a failure; the find
                // relies on the reply text having no spaces.
                if (!client.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", set.data(),
                                            set.size(), &capture, replyName.c_str(), 10000) ||
                    capture.Text().find("\"Success\":true") == std::string::npos) {
                    ++failures;
                }
                const std::string getId = id + "0";
                const std::string get =
                    "{\"JsonCommand\": [{\"Name\": \"GetSelection\"}, {\"Param\": "
                    "{\"MessageID\": \"" +
                    getId + "\", \"SelectionName\": null}}, {\"Data\": {}}]}";
                ReplyCapture got;
                const std::string getReply = "JsonNetworkResponse:" + getId;
                if (!client.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", get.data(),
                                            get.size(), &got, getReply.c_str(), 10000)) {
                    ++failures;
                    continue;
                }
                // Either whole pattern passes, even one written by another client. Only a mix of
                // the two would match neither text.
                const std::string text = got.Text();
                if (text.find("[true,false,true]") == std::string::npos &&
                    text.find("[false,true,false]") == std::string::npos) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : clients) thread.join();
    // Read once every thread has been joined.
    EXPECT_EQ(failures, 0);
}

// --- robustness ---------------------------------------------------------------------------

// Every value of Param and Data replaced, one at a time, by each of these.
const char* const kOddValues[] = {"null",  "true", "0",      "-1",         "1e308", "\"\"",
                                  "\"x\"", "[]",   "[null]", "[[1], [2]]", "{}",    "{\"a\": []}"};

// For each member of Param, and then of Data, in a seed, builds one copy per odd value with only
// that member replaced; MessageID is replaced too. A seed with 3 Param members and 1 Data member
// gives (3 + 1) × 12 = 48 variants.
std::vector<std::string> Substitutions(const std::string& command) {
    std::vector<std::string> variants;
    rapidjson::Document document;
    // The seeds are valid JSON and are parsed with the default flags.
    document.Parse(command.c_str());
    for (int section = 1; section <= 2; ++section) {
        const char* key = section == 1 ? "Param" : "Data";
        auto& list = document["JsonCommand"];
        // A section without its key is skipped.
        if (!list[section].HasMember(key)) continue;
        const rapidjson::SizeType count = list[section][key].MemberCount();
        for (rapidjson::SizeType i = 0; i < count; ++i) {
            for (const char* odd : kOddValues) {
                rapidjson::Document copy;
                // Each variant starts from a fresh deep copy, so no replacement carries over into
                // the next variant.
                copy.CopyFrom(document, copy.GetAllocator());
                rapidjson::Document replacement;
                replacement.Parse(odd);
                // MemberBegin() + i reaches the i-th member in document order.
                auto member = copy["JsonCommand"][section][key].MemberBegin() + i;
                member->value.CopyFrom(replacement, copy.GetAllocator());
                variants.push_back(ToJson(copy));
            }
        }
    }
    return variants;
}

// AddColumn sizes a column from the row count alone when its values are left out: the budget
// refuses it before it is made, and the transaction stays as it was.
TEST_F(Loopback, ColumnsBeyondTheMemoryBudgetAreRefusedBeforeTheyAreMade) {
    // The budget is set on the state directly to 1 MiB, which is 1048576 bytes.
    handler_.WithState([](EmulatorState& state) { state.SetMemoryBudget(std::uint64_t{1} << 20); });
    // 100000000 is the most rows NumOfEntries allows, and under this budget even the begin is
    // refused.
    const auto tooMany = Send("BeginModifyTable", R"("NumOfEntries": 100000000)");
    EXPECT_FALSE(Succeeded(tooMany));
    EXPECT_NE(ErrorOf(tooMany).find("memory budget"), std::string::npos) << ErrorOf(tooMany);

    Ok("BeginModifyTable", R"("NumOfEntries": 100000)");
    // With no values given, the column is sized from the 100000 rows alone, and it fits.
    Ok("AddColumn", R"("NameOfColumn": "x", "TypeOfColumn": "Float")");
    // A second column of each of these kinds, including one with a meta-column, must be refused
    // before it is made.
    const char* refusedParams[] = {
        R"("NameOfColumn": "y")",
        R"("NameOfColumn": "s", "TypeOfColumn": "String")",
        R"("NameOfColumn": "b", "TypeOfColumn": "Bool", "MetaInfoNames": ["m"], )"
        R"("MetaInfoTypes": ["Float"])",
    };
    for (const char* param : refusedParams) {
        const auto refused = Send("AddColumn", param);
        EXPECT_FALSE(Succeeded(refused)) << param;
        EXPECT_NE(ErrorOf(refused).find("more than the emulator's memory budget"),
                  std::string::npos)
            << ErrorOf(refused);
    }
    // The column that fitted is there and takes values; replacing it by one of its size fits.
    Ok("WriteValuesToColumn", R"("StartIndex": 99999, "NameOfColumn": "x")", R"({"x": [2.5]})");
    // Row 99999, the last, took a value just above, so x has all 100000 rows. Adding x again
    // replaces it; the old column no longer counts, so the same size fits.
    Ok("AddColumn", R"("NameOfColumn": "x", "TypeOfColumn": "Float")");
    Ok("EndModifyTable");
    // After the commit only x remains.
    EXPECT_EQ(handler_.WithState([](EmulatorState& state) { return state.table().columns.size(); }),
              1u);
}

TEST(Robustness, NoCommandTextHarmsTheHandlerOrItsState) {
    TemporaryFolder folder;
    // Most cut-off commands have no readable MessageID; the handler logs them, not here.
    CommandHandler handler({"orvalith-emulator"}, {}, [](const std::string&) {});
    // Relative session file names in the seeds land in the temporary folder.
    handler.WithState([&](EmulatorState& state) {
        state.SetDefaultSessionFolder(folder.path().string());
        return 0;
    });
    auto command = [](const std::string& name, const std::string& param, const std::string& data) {
        return "{\"JsonCommand\": [{\"Name\": \"" + name +
               "\"}, {\"Param\": {\"MessageID\": \"9\"" + (param.empty() ? "" : ", " + param) +
               "}}, {\"Data\": " + data + "}]}";
    };
    // Taken in order, the seeds form one session on a two-row table: registration, an upload with
    // every column type, queries, a cockpit, a save and load, and an append.
    const std::vector<std::string> seeds = {
        command("RegisterClient", R"("NameOfClient": "c", "MajorVersion": 1)", "{}"),
        command("BeginModifyTable",
                R"("NameOfTable": "MainTable", "NumOfEntries": 2, "Mode": "Auto", )"
                R"("ShowConfirmationDialog": true, "TableDescription": "d")",
                "{}"),
        command(
            "AddColumn",
            R"("NameOfColumn": "f", "TypeOfColumn": "Float", "UnitOfColumn": "u", "Tags": ["t"], )"
            R"("MetaInfoNames": ["m"], "MetaInfoTypes": ["Date"])",
            R"({"f": [1, null], "m": ["2020-01-01", null]})"),
        command("AddColumn", R"("NameOfColumn": "s", "TypeOfColumn": "String")",
                R"({"s": ["a", null]})"),
        command("AddColumn", R"("NameOfColumn": "c", "TypeOfColumn": "1DCurve")",
                R"({"c": [[[1], [2]], null]})"),
        command("AddColumn", R"("NameOfColumn": "e", "TypeOfColumn": "Bool")", "{}"),
        command("WriteValuesToColumn",
                R"("StartIndex": 1, "NameOfColumn": "e", "TypeOfColumn": "Bool")",
                R"({"e": [true]})"),
        command("EndModifyTable", "", "{}"),
        command("GetData", R"("DateTimeFormat": "%Y", "LimitToFocus": true, "SelectionName": "")",
                "{}"),
        command("SetSelection", R"("SelectionName": "n", "Description": "d")",
                R"({"SelectionData": [true, false]})"),
        command("GetSelection", R"("SelectionName": "n")", "{}"),
        command("GetFilter", "", "{}"),
        command("GetClassification", R"("ClassificationName": "s")", "{}"),
        command("GetColumnNames", R"("SelectedOnly": true, "FullNames": true)", "{}"),
        command("SetSelectedColumns", "", R"({"SelectionColumns": ["f"]})"),
        command("StartDashboard", R"("ID": "Overview", "AttemptAutomaticRoleAssignment": true)",
                "{}"),
        command("GetViewProperties", R"("VisibleOnly": true)", "{}"),
        command("GetViewData", R"("ViewName": "Histogram", "DateTimeFormat": "%d")", "{}"),
        command("SaveSession", R"("FilePath": "s.json", "Mode": "Linked")", "{}"),
        command("LoadSession", R"("Filename": "s.json", "RestoreData": "auto")", "{}"),
        command("BeginModifyTable", R"("NumOfEntries": 1, "Mode": "Append")", "{}"),
        command("AddColumn", R"("NameOfColumn": "f", "TypeOfColumn": "Float")", R"({"f": [3]})"),
        command("EndModifyTable", R"("Abort": false)", "{}"),
    };
    std::size_t runs = 0;
    // Runs one text. Execute must not throw, and whenever it names a reply, that reply must be
    // JSON with a bool Success. A failed ASSERT leaves only this lambda, so the loops go on with
    // the next text.
    auto run = [&](const std::string& text) {
        ++runs;
        CommandHandler::Result result;
        ASSERT_NO_THROW(result = handler.Execute(text, 1)) << text;
        if (!result.replyName.empty()) {
            rapidjson::Document reply;
            reply.Parse(result.reply.c_str());
            ASSERT_FALSE(reply.HasParseError()) << result.reply.substr(0, 300);
            ASSERT_TRUE(reply["JsonCommand"][1]["Param"]["Success"].IsBool());
        }
    };
    // The seeds run first, in order, to build the table.
    for (const std::string& seed : seeds) run(seed);
    for (const std::string& seed : seeds) {
        // Every prefix of the seed, from the empty text up to one byte short of the whole.
        for (std::size_t length = 0; length < seed.size(); ++length) run(seed.substr(0, length));
        for (const std::string& variant : Substitutions(seed)) {
            run(variant);
            // Replay the seeds now and then, so that later variants meet a full table again.
            if (runs % 97 == 0) {
                for (const std::string& again : seeds) run(again);
            }
        }
    }
    // Whatever happened, the workspace still fits together.
    handler.WithState([](EmulatorState& state) {
        // Every per-row list must have exactly as many entries as the table has rows, whatever the
        // inputs did.
        const Workspace& ws = state.workspace();
        EXPECT_EQ(ws.focus.size(), ws.table.rows);
        EXPECT_EQ(ws.filter.size(), ws.table.rows);
        for (const Condition& condition : ws.conditions)
            EXPECT_EQ(condition.records.size(), ws.table.rows);
        for (const Column& column : ws.table.columns) {
            EXPECT_EQ(column.data.size(), ws.table.rows) << column.name;
            for (const MetaColumn& meta : column.meta) EXPECT_EQ(meta.data.size(), ws.table.rows);
        }
        return 0;
    });
    // The handler still answers a plain command afterwards.
    const auto version = handler.Execute(command("GetVersionInfo", "", "{}"), 1);
    EXPECT_NE(version.reply.find("\"Success\":true"), std::string::npos);
}

}  // namespace
}  // namespace emulator
