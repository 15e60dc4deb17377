// Choosing and creating the storage directory, and the default storage base.
#include "runtime/runtime.h"
#include "runtime/runtime_storage.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using runtime_test::exists;
using runtime_test::is_directory;
using runtime_test::make_directory_of_length;
using runtime_test::scratch_dir;
using runtime_test::write_file;

// Runs each case in a scratch directory that is also the current directory, so the relative
// fallbacks land there.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(previous), 0); }

    scratch_dir dir;
    char previous[4096];
};

TEST_F(StorageTest, EnsureDirectory) {
    mkdir((dir / "existing").c_str(), 0755);
    write_file(dir / "file", "x");
    symlink((dir / "existing").c_str(), (dir / "link").c_str());

    struct row {
        std::string path;
        bool result;
    };
    const row rows[] = {
        {"/", true},
        {dir / "existing", true},
        {dir / "existing//", true},
        {dir / "new", true},
        {dir / "file", false},
        {dir / "link", false},
        {dir / "link/", false},
        {dir / "missing/deeper", false},
        {"", false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ensure_directory(r.path.c_str()), r.result) << r.path;
    }
    EXPECT_FALSE(ensure_directory(nullptr));
    EXPECT_FALSE(exists(dir / "missing"));
}

TEST_F(StorageTest, CreatedDirectoriesAreNotWorldWritable) {
    mode_t old_mask = umask(0);
    bool made = ensure_directory((dir / "fresh").c_str());
    umask(old_mask);
    ASSERT_TRUE(made);
    struct stat status {};
    ASSERT_EQ(stat((dir / "fresh").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// The base's model directory, or none at all: a base that cannot be used stores nothing, and
// nothing is made in the current directory in its place (it once took a relative "KX9BROAD205/"
// and then the current directory itself).
TEST_F(StorageTest, StorageDirectoryRule) {
    const std::string model = "KX9BROAD205/";
    // A base of length 498 still fits with its slash and the model name (511 characters); one
    // more is too long.
    const std::string fits = make_directory_of_length(dir / "fit", 498);
    const std::string too_long = make_directory_of_length(dir / "long", 499);

    struct row {
        const char *name;
        std::function<void()> prepare;
        std::string base;
        bool null_base;
        std::string expected; // empty: none
        std::string problem;  // a part of the reason given when there is none
    };
    const row rows[] = {
        {"base with slash", [] {}, dir / "a/", false, dir / "a/" + model, ""},
        {"base without slash", [] {}, dir / "b", false, dir / "b/" + model, ""},
        {"empty base", [] {}, "", false, "", "no storage base"},
        {"null base", [] {}, "", true, "", "no storage base"},
        {"base is a file", [&] { write_file(dir / "c", "x"); }, dir / "c/", false, "", "not a directory"},
        {"base cannot be made", [] {}, dir / "missing/d/", false, "", "No such file or directory"},
        {"base is a symlink",
         [&] {
             mkdir((dir / "target").c_str(), 0755);
             symlink((dir / "target").c_str(), (dir / "e").c_str());
         },
         dir / "e/", false, "", "not a directory"},
        {"base at the length limit", [] {}, fits, false, fits + "/" + model, ""},
        {"base too long", [] {}, too_long, false, "", "File name too long"},
        {"model directory is a file",
         [&] {
             mkdir((dir / "f").c_str(), 0755);
             write_file(dir / "f/KX9BROAD205", "x");
         },
         dir / "f", false, "", "f/KX9BROAD205/: not a directory"},
    };
    for (const row &r : rows) {
        r.prepare();
        const bool chosen = runtime_select_storage_directory(r.null_base ? nullptr : r.base.c_str());
        EXPECT_EQ(chosen, !r.expected.empty()) << r.name;
        EXPECT_EQ(runtime_storage_directory(), r.expected) << r.name;
        if (!r.expected.empty()) {
            EXPECT_TRUE(is_directory(r.expected)) << r.name;
            EXPECT_STREQ(runtime_storage_problem(), "") << r.name;
        } else {
            EXPECT_NE(std::string(runtime_storage_problem()).find(r.problem), std::string::npos)
                << r.name << ": " << runtime_storage_problem();
        }
        EXPECT_FALSE(exists(dir / "KX9BROAD205")) << r.name << ": made in the current directory";
    }
    EXPECT_EQ(fits.size() + 1 + model.size(), 511u);
    // The symlink's target never received the model directory.
    EXPECT_FALSE(exists(dir / "target/KX9BROAD205"));
}

TEST_F(StorageTest, RelativeFallbackThatCannotBeMadeGivesCurrentDirectory) {
    write_file(dir / "KX9BROAD205", "in the way");
    runtime_select_storage_directory("");
    EXPECT_STREQ(runtime_storage_directory(), "");
}

TEST(DefaultStorageBase, IsHomeFollowedByReverere) {
    const passwd *entry = getpwuid(getuid());
    std::string expected;
    if (entry != nullptr && entry->pw_dir[0] != '\0') {
        expected = std::string(entry->pw_dir) + "/.reverere/";
    }
    EXPECT_EQ(get_default_storage_base(), expected);
    // Looked up once: the same buffer every time.
    EXPECT_EQ(get_default_storage_base(), get_default_storage_base());
}

TEST(PlatformConfig, CarriesTheDravelConfiguration) {
    static const char directory[] = "/some/where/";
    platmod_create_config_t *config = nullptr;
    runtime_create_platform_config(&config, directory);
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(config->model_name, "KX9BROAD205");
    EXPECT_STREQ(config->serial_number_pattern, "KX9Q1*");
    EXPECT_EQ(config->usb_vendor_id, 0x3A7C);
    EXPECT_EQ(config->reserved_one, 1u);
    ASSERT_EQ(config->product_id_count, 1u);
    EXPECT_EQ(config->product_ids[0], 0x0120);
    EXPECT_EQ(config->product_ids[1], 0);
    EXPECT_EQ(config->storage_directory, directory);
    EXPECT_STREQ(config->runtime_version, "1.13.15.0_e6a2c73");
    for (uint64_t word : config->reserved) {
        EXPECT_EQ(word, 0u);
    }
    runtime_free_platform_config(&config);
    EXPECT_EQ(config, nullptr);
    runtime_free_platform_config(&config);
    runtime_free_platform_config(nullptr);
}

} // namespace
