/*
 * Runs the encrypted secrets store against a real file in a temporary directory and checks both
 * the answers and the bytes left on disk. The fixture opens stores over one shared path, so
 * opening again stands for a restart and a different machine id for a file carried elsewhere. Many
 * steps take a copy of the file text, make a call and compare, because a refused call must leave
 * the file as it was. The process-wide functions are tested apart from the fixture, and that test
 * needs a process where no store is installed yet. The masking cases touch no file.
 */
#include "src/secrets/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace tolm::secrets {
namespace {

namespace fs = std::filesystem;

// Truncation keeps a shorter text from leaving the tail of a longer one, and binary mode writes
// the bytes as given. The stream closes when the function returns, so the next read sees the whole
// text.
void write_all(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The test framework builds a new fixture object for each test, so tests start with an empty
// directory and cannot see each other's file.
class SecretsStoreTest : public ::testing::Test {
  protected:
    // Each call makes a separate store over the same path, so two stores with different machine
    // ids can be alive at once. The default id lets a test reopen its own file without naming it.
    std::unique_ptr<SecretsStore> open(std::string_view machine = "machine-a") {
        auto s = SecretsStore::with_machine_id(file(), machine);
        EXPECT_TRUE(s.ok());
        return std::move(*s);
    }
    // Gives the path without creating anything; several tests rely on the file being absent until
    // the first successful set.
    fs::path file() const { return dir_.path() / "secrets.enc"; }

    testing::TempDir dir_;
};

TEST_F(SecretsStoreTest, LifecycleAndFileForm) {
    auto store = open();
    // An absent name is a successful read with no value, not an error. Neither this read nor the
    // removal after it may create the file.
    EXPECT_EQ(*store->get("missing"), std::nullopt);
    EXPECT_TRUE(store->remove("missing").ok());
    EXPECT_FALSE(fs::exists(file()));

    ASSERT_TRUE(store->set("a", "  spaced password  ").ok());
    ASSERT_TRUE(store->set("B", "second").ok());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Pretty-printed, "version" first, then names in byte order; no trailing newline.
    const std::string text = base::read_file(file()).value_or("");
    // Collects member names from lines that start with two spaces and a quote. The name begins at
    // offset 3 and runs to the next quote, so a line starting with "a" in quotes gives the one
    // character between offsets 3 and 4. The expected order is by byte: B is 0x42, the underscore
    // 0x5F and a is 0x61.
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  \"", 0) == 0)
            keys.push_back(line.substr(3, line.find('"', 3) - 3));
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "B", "__verify", "a"}));
    EXPECT_EQ(text.substr(0, 18), "{\n  \"version\": 0,\n");
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("spaced"), std::string::npos);

    // A fresh process with the same machine reads everything back, verbatim.
    store.reset();
    // The first store is gone by now, so these answers have to come from the file.
    auto again = open();
    EXPECT_EQ(*again->get("a"), "  spaced password  ");
    EXPECT_EQ(*again->get("B"), "second");

    // Same value again: a new nonce, so a new ciphertext.
    ASSERT_TRUE(again->set("B", "second").ok());
    EXPECT_NE(base::read_file(file()).value_or(""), text);

    // Absent name: the file stays byte for byte.
    const std::string before = base::read_file(file()).value_or("");
    ASSERT_TRUE(again->remove("nope").ok());
    EXPECT_EQ(base::read_file(file()).value_or(""), before);

    // The last real entry takes the file (and its key check) with it.
    ASSERT_TRUE(again->remove_many({"a", "B"}).ok());
    EXPECT_FALSE(fs::exists(file()));
    // The key check went away with the file, so the next set has to write a new one beside the
    // entry.
    ASSERT_TRUE(again->set("c", "x").ok());
    EXPECT_NE(base::read_file(file()).value_or("").find("__verify"), std::string::npos);
}

TEST_F(SecretsStoreTest, RefusalsLeaveTheFileAlone) {
    auto store = open();
    ASSERT_TRUE(store->set("a", "1").ok());
    // One copy taken before all the refused calls and compared once at the end, so a write by any
    // of them shows up.
    const std::string before = base::read_file(file()).value_or("");
    // U+3000 is the ideographic space, three bytes in UTF-8, so the blank test has to know Unicode
    // whitespace and not just the ASCII kind.
    for (std::string_view blank : {"", " \t\n", "\u3000"}) {
        auto r = store->set("b", blank);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "凭据内容为空");
    }
    // A batch is all or nothing: "x" is valid and comes first, yet the blank "y" must keep it out
    // of the file.
    EXPECT_FALSE(store->set_many({{"x", "1"}, {"y", " "}}).ok());
    // The file uses these two names for its own members, so an entry may not take them.
    EXPECT_FALSE(store->set("version", "1").ok());
    EXPECT_FALSE(store->set("__verify", "1").ok());
    EXPECT_EQ(base::read_file(file()).value_or(""), before);
}

// Three entries, then "bad" with one ciphertext byte flipped and "short" cut below nonce plus tag.
void write_damaged(SecretsStore& store, const fs::path& file) {
    // An ASSERT returns from the function it stands in, which is why this helper returns void.
    ASSERT_TRUE(store.set_many({{"good", "keep me"}, {"bad", "lose me"}, {"short", "x"}}).ok());
    std::string text = base::read_file(file).value_or("");
    // The 8 is the length of the quoted name, colon, space and opening quote, so pos lands on the
    // first base64 character. For "short" the same prefix is 10 long.
    auto pos = text.find("\"bad\": \"") + 8;
    auto blob = *base::base64::decode(text.substr(pos, text.find('"', pos) - pos));
    std::string old_b64 = base::base64::encode(blob);
    // Flipping one bit keeps the length, so the new base64 text is as long as the old one and the
    // document still parses; just this entry fails to decrypt.
    blob[14] = static_cast<char>(blob[14] ^ 0x01);
    text.replace(pos, old_b64.size(), base::base64::encode(blob));
    pos = text.find("\"short\": \"") + 10;
    // Twenty bytes in valid base64: the entry decodes, and it is the length that makes it
    // unusable.
    text.replace(pos, text.find('"', pos) - pos, base::base64::encode(std::string(20, 'z')));
    write_all(file, text);
}

// With the right machine id, a damaged entry reads as absent and is removed from the file, while
// its neighbours survive. A wrong machine id is treated differently: there the read fails and
// nothing is removed.
TEST_F(SecretsStoreTest, DamagedEntryIsDroppedAlone) {
    auto store = open();
    write_damaged(*store, file());
    EXPECT_EQ(*store->get("bad"), std::nullopt);
    EXPECT_EQ(*store->get("short"), std::nullopt);
    EXPECT_EQ(*store->get("good"), "keep me");
    // No set or remove was called since the damage, so the reads themselves must have rewritten
    // the file.
    const std::string after = base::read_file(file()).value_or("");
    EXPECT_EQ(after.find("\"bad\""), std::string::npos);
    EXPECT_EQ(after.find("\"short\""), std::string::npos);

    // Several names in one read: the same answers in the order asked, the same entries dropped.
    fs::remove(file());
    // The earlier reads already dropped the damaged entries, so the batch read needs a newly
    // damaged file.
    write_damaged(*store, file());
    // One answer per requested name: "good" is asked twice and answered twice, and an absent name
    // looks the same as a damaged one.
    auto many = store->get_many({"good", "bad", "missing", "short", "good"});
    ASSERT_TRUE(many.ok()) << many.error().message();
    EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{"keep me", std::nullopt, std::nullopt,
                                                              std::nullopt, "keep me"}));
    EXPECT_EQ(base::read_file(file()).value_or("").find("\"bad\""), std::string::npos);
    EXPECT_EQ(base::read_file(file()).value_or("").find("\"short\""), std::string::npos);
    EXPECT_EQ(*store->get("good"), "keep me");
    // Asking for nothing succeeds with an empty list.
    EXPECT_EQ(*store->get_many({}), std::vector<std::optional<std::string>>{});
}

TEST_F(SecretsStoreTest, OtherMachineIsRefusedWithoutDeleting) {
    // The temporary store is destroyed at the end of this statement, so the file stands alone
    // before the second machine opens it.
    ASSERT_TRUE(open("machine-a")->set("a", "from a").ok());
    const std::string before = base::read_file(file()).value_or("");
    auto other = open("machine-b");
    auto r = other->get("a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SecretError::Kind::Undecryptable);
    EXPECT_EQ(base::read_file(file()).value_or(""), before);

    // The absent name comes first and would give an empty answer by itself, but one entry under a
    // foreign key fails the whole batch.
    auto many = other->get_many({"missing", "a"});
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().kind, SecretError::Kind::Undecryptable);
    EXPECT_EQ(base::read_file(file()).value_or(""), before);

    // New entries still work under the new key; the old ones stay (unreadable here, readable at home).
    ASSERT_TRUE(other->set("b", "from b").ok());
    EXPECT_EQ(*other->get("b"), "from b");
    EXPECT_FALSE(other->get("a").ok());
    // Shows that the write under the second key carried the first machine's entry over unchanged.
    EXPECT_EQ(*open("machine-a")->get("a"), "from a");
}

TEST_F(SecretsStoreTest, FilesThatAreNotAStore) {
    auto store = open();
    // In order: no JSON, a top level that is no object, an entry that is no string, a repeated
    // version, a negative version, and text after the closing brace.
    const std::vector<std::string> bad = {
        "not json",          "[]",  R"({"version":1,"a":5})", R"({"version":1,"version":2})",
        R"({"version":-1})", "{} x"};
    for (const auto& text : bad) {
        write_all(file(), text);
        EXPECT_EQ(store->get("a").error().kind, SecretError::Kind::Undecryptable) << text;
        // Writing must refuse as well; otherwise a set would replace a file the store does not
        // understand.
        EXPECT_EQ(store->set("a", "v").error().kind, SecretError::Kind::Undecryptable) << text;
        EXPECT_EQ(store->remove("a").error().kind, SecretError::Kind::Undecryptable) << text;
        EXPECT_EQ(base::read_file(file()).value_or(""), text);
    }
    // The byte 0xFF cannot occur in UTF-8, and such a file is reported as Unavailable where the
    // texts above give Undecryptable.
    write_all(file(), "{\"a\": \"\xff\"}");
    EXPECT_EQ(store->get("a").error().kind, SecretError::Kind::Unavailable);

    // Members out of order and no "version": read fine, rewritten sorted with version 1.
    fs::remove(file());
    ASSERT_TRUE(store->set("z", "1").ok());
    std::string text = base::read_file(file()).value_or("");
    // Ciphertext cannot be made up by hand, so the test cuts lines the store has written and
    // arranges them anew. The trailing comma goes because an entry has one just when another
    // follows.
    auto z = text.substr(text.find("\"z\""));
    z = z.substr(0, z.find('\n'));
    if (z.back() == ',')
        z.pop_back();
    auto v = text.substr(text.find("\"__verify\""));
    v = v.substr(0, v.find('\n'));
    if (v.back() == ',')
        v.pop_back();
    write_all(file(), "{" + z + "," + v + "}");
    EXPECT_EQ(*store->get("z"), "1");
    // Reading accepts the loose form as it is; it is this set that rewrites the file in the
    // regular form.
    ASSERT_TRUE(store->set("a", "2").ok());
    EXPECT_EQ(base::read_file(file()).value_or("").substr(0, 18), "{\n  \"version\": 1,\n");
}

// Names the writer escapes survive a round trip, and texts close to the written form get the strict reader's
// answer: out-of-order and repeated names are read, a wrong version or an unfinished file is refused.
TEST_F(SecretsStoreTest, TextsCloseToTheWrittenForm) {
    auto store = open();
    // Names the writer has to escape survive a round trip through a fresh store.
    const std::vector<std::pair<std::string, std::string>> odd = {
        {"quote\"d", "1"}, {"back\\slash", "2"}, {"节点", "3"}, {"tab\tname", "4"}, {"b", "5"}};
    ASSERT_TRUE(store->set_many(odd).ok());
    store.reset();
    store = open();
    for (const auto& [name, value] : odd)
        EXPECT_EQ(*store->get(name), value) << name;

    fs::remove(file());
    ASSERT_TRUE(store->set_many({{"a", "1"}, {"c", "2"}}).ok());
    const std::string text = base::read_file(file()).value_or("");
    // The search starts at the separator before the entry, so each piece carries its own leading
    // comma and newline and can be joined in any order after the version. Searching from at + 2
    // skips that newline and finds the end of the entry's own line.
    const auto line_of = [&](std::string_view name) {
        const auto at = text.find(",\n  \"" + std::string(name) + "\"");
        std::string line = text.substr(at, text.find('\n', at + 2) - at);
        if (line.back() == ',')  // the next entry's separator
            line.pop_back();
        return line;
    };
    const std::string a = line_of("a"), c = line_of("c");
    const std::string verify = line_of("__verify");
    // Stops just before the number, so each case supplies its own version text.
    const std::string head = "{\n  \"version\": ";
    struct Case {
        std::string text;
        bool readable;
    };
    // Refused here are a second version member, a number with a leading zero (not valid JSON),
    // 4294967296, which is one more than 32 unsigned bits hold, and a text without its closing
    // brace. In that last case the line of "c" is complete, so the reader may not answer before it
    // has seen the end.
    const Case cases[] = {
        {head + "1" + verify + a + c + "\n}", true},
        {head + "1" + verify + c + a + "\n}", true},  // out of order
        {head + "1" + verify + a + c + c + "\n}",
         true},  // the same name twice: as the strict reader takes it
        {head + "1" + verify + a + ",\n  \"version\": \"x\"" + c + "\n}", false},
        {head + "01" + verify + a + c + "\n}", false},
        {head + "4294967296" + verify + a + c + "\n}", false},
        {head + "1" + verify + a + c + "\n}\n", true},
        {head + "1" + verify + a + c, false},
    };
    for (const auto& [content, readable] : cases) {
        write_all(file(), content);
        auto got = store->get("c");
        EXPECT_EQ(got.ok(), readable) << content;
        if (readable)
            EXPECT_EQ(*got, "2") << content;
        else
            EXPECT_EQ(got.error().kind, SecretError::Kind::Undecryptable) << content;
    }
}

// The steps depend on their order: the first three calls need an empty global slot, and the slot
// stays filled afterwards.
TEST(SecretsGlobal, BeforeAndAfterInstall) {
    auto r = get_secret("x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "本地凭据存储不可用：凭据存储尚未初始化");
    // The blank value is reported even though no store is installed, so the value is checked
    // before the store is looked up.
    EXPECT_EQ(set_secret("x", " ").error().kind, SecretError::Kind::Empty);
    EXPECT_EQ(delete_secret("x").error(), SecretError::not_installed());

    testing::TempDir dir;
    ASSERT_TRUE(install_store(std::move(*SecretsStore::with_machine_id(dir.path() / "secrets.enc", "m"))));
    // The first install wins; a second one returns false.
    EXPECT_FALSE(install_store(std::move(*SecretsStore::with_machine_id(dir.path() / "other.enc", "m"))));
    // The token is an ordinary entry named "device_token", so the general get and delete reach it.
    ASSERT_TRUE(set_device_token("tok").ok());
    EXPECT_EQ(*get_secret("device_token"), "tok");
    ASSERT_TRUE(delete_secret("device_token").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "secrets.enc"));
}

// The text is trimmed first. Eight or more characters show the first three and last four around
// four stars; fewer show just the stars. " 1234567 " has nine characters but seven after trimming,
// so it is hidden whole, while the eight Chinese characters count as eight although they take 24
// bytes.
TEST(SecretsMask, CountsCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sk-abcdefghij", "sk-****ghij"},
        {"12345678", "123****5678"},
        {" 1234567 ", "****"},
        {"", "****"},
        {"一二三四五六七八", "一二三****五六七八"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(mask(in), want) << in;
}

}  // namespace
}  // namespace tolm::secrets
