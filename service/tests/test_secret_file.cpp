#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "cluster/redis_link.h"
#include "app/secret_file.h"

namespace bwl {
namespace {

class SecretFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bwl-secret-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path Write(const std::string &text) {
        std::filesystem::path file = dir_ / "password";
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    std::filesystem::path dir_;
};

TEST_F(SecretFile, TheFirstLineWithoutItsLineEnd) {
    struct Case {
        const char *text;
        const char *password;
    } cases[] = {
        {"s3cret\n", "s3cret"},
        {"s3cret", "s3cret"},
        {"s3cret\r\n", "s3cret"},
        {"with spaces # and a hash\n", "with spaces # and a hash"},
        {"first\nsecond\n", "first"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReadPasswordFile(Write(c.text)), c.password) << c.text;
}

TEST_F(SecretFile, RefusedNamingTheFileButNeverItsContent) {
    for (const char *text : {"", "\n", "\r\n", "\nsecret-on-line-2\n"}) {
        try {
            ReadPasswordFile(Write(text));
            ADD_FAILURE() << "read an empty first line";
        } catch (const SecretFileError &e) {
            EXPECT_NE(std::string(e.what()).find((dir_ / "password").string()), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret-on-line-2"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(ReadPasswordFile(dir_ / "absent"), SecretFileError);
    EXPECT_THROW(ReadPasswordFile(dir_), SecretFileError);
}

// The address a node builds: the URL's host and port, the file's password,
// and a shown form without it.
TEST_F(SecretFile, TheClusterAddressTakesThePasswordAndNeverShowsIt) {
    std::optional<RedisAddress> address = RedisAddress::Parse("redis://10.0.0.10:6380");
    ASSERT_TRUE(address);
    address->password = ReadPasswordFile(Write("p@ss:word/#1\n"));
    EXPECT_EQ(address->host, "10.0.0.10");
    EXPECT_EQ(address->port, 6380);
    EXPECT_EQ(address->password, "p@ss:word/#1");
    EXPECT_EQ(address->Shown(), "redis://10.0.0.10:6380");
}

}  // namespace
}  // namespace bwl
