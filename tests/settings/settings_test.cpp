/*
 * Tests the service settings: the built-in defaults, host and token read from an ini-style file
 * under a service section, command-line overrides on top, and where the file is looked for. The
 * file cases run as one parameterized test, and each names the host and token it expects, or null
 * for the default. ScopedEnv sets HOME and XDG_CONFIG_HOME for one test and restores them, since
 * SettingsFilePath and the no-argument LoadServiceSettings read them.
 */
#include "settings/Settings.h"

#include "site/Endpoints.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace flvgrab {
namespace {

// The default token is compared with a fixed literal, so changing the built-in token means
// changing this test.
TEST(SettingsTest, DefaultsAreTheBuiltInHostAndToken) {
    const ServiceSettings defaults = DefaultServiceSettings();
    EXPECT_EQ(defaults.host, DefaultParsingServiceHost);
    EXPECT_EQ(defaults.token, "b71c69a0d4f2e8b3a6c05d9e1f7b2a64");
}

// One ini file's content and the host and token it should load.
struct FileCase {
    const char* name;
    const char* content;
    const char* host;   // nullptr: the default
    const char* token;  // nullptr: the default
};

class SettingsFileTest : public ::testing::TestWithParam<FileCase> {};

// Each case writes its bytes into a fresh temporary folder, so no case sees another case's file.
TEST_P(SettingsFileTest, FileValuesOverTheDefaults) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "flvgrab.ini", GetParam().content);
    const ServiceSettings loaded = LoadServiceSettings(dir / "flvgrab.ini");
    const ServiceSettings defaults = DefaultServiceSettings();
    EXPECT_EQ(loaded.host, GetParam().host ? GetParam().host : defaults.host);
    EXPECT_EQ(loaded.token, GetParam().token ? GetParam().token : defaults.token);
}

// The cases show the rules: section and key names ignore case; a byte-order mark, carriage returns
// and blanks around keys and values are dropped; quotes around a value are removed; lines starting
// with ; or # and lines without = are skipped; keys outside the service section are ignored; and
// an empty value, quoted or not, keeps the default.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileTest,
    ::testing::Values(
        FileCase{"Both", "[service]\nhost=127.0.0.1:8080\ntoken=abc\n", "127.0.0.1:8080", "abc"},
        FileCase{"HostOnlyCrLfAndBlanks", "\r\n[service]\r\n  host = svc.test \r\n", "svc.test",
                 nullptr},
        FileCase{"OtherSectionIgnored", "[other]\nhost=x\ntoken=y\n[service]\ntoken=z\n", nullptr,
                 "z"},
        FileCase{"KeysBeforeAnySectionIgnored", "host=x\n[service]\n", nullptr, nullptr},
        FileCase{"CommentsAndMalformedLinesSkipped",
                 "\xEF\xBB\xBF; note\n[service]\n# host=x\nnot a pair\ntoken=t\n", nullptr, "t"},
        FileCase{"EmptyValueKeepsDefault", "[service]\nhost=\ntoken=\"\"\n", nullptr, nullptr},
        FileCase{"QuotedValue", "[Service]\nHost=\"svc.test\"\n", "svc.test", nullptr},
        FileCase{"EmptyFile", "", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither an absent file nor an empty path is an error; both give the defaults.
TEST(SettingsTest, MissingFileGivesTheDefaults) {
    test::TempDir dir;
    EXPECT_EQ(LoadServiceSettings(dir / "absent.ini"), DefaultServiceSettings());
    EXPECT_EQ(LoadServiceSettings(std::filesystem::path()), DefaultServiceSettings());
}

// Empty strings mean no override, so a field is replaced only when its argument is non-empty.
TEST(SettingsTest, CommandLineValuesOverTheLoadedOnes) {
    const ServiceSettings loaded{"file.host", "file-token"};
    EXPECT_EQ(WithOverrides(loaded, "", ""), loaded);
    EXPECT_EQ(WithOverrides(loaded, "cli.host", ""), (ServiceSettings{"cli.host", "file-token"}));
    EXPECT_EQ(WithOverrides(loaded, "", "cli-token"), (ServiceSettings{"file.host", "cli-token"}));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    // Saves the current value before changing it; a null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores the saved value, or unsets the variable when it had none before.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // Keeps the caller's pointer rather than a copy, so the name must outlive this object; the
    // string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// A relative XDG_CONFIG_HOME is treated as unset, so both it and a missing value fall back to
// HOME/.config.
TEST(SettingsTest, FileLivesUnderXdgConfigHomeOrHomeConfig) {
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(SettingsFilePath(), std::filesystem::path("/cfg/flvgrab/flvgrab.ini"));
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", "relative/dir");
        EXPECT_EQ(SettingsFilePath(),
                  std::filesystem::path("/home/someone/.config/flvgrab/flvgrab.ini"));
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(SettingsFilePath(),
                  std::filesystem::path("/home/someone/.config/flvgrab/flvgrab.ini"));
    }
}

TEST(SettingsTest, LoadsFromTheSettingsFolder) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "flvgrab");
    test::WriteFileBytes(dir / "flvgrab/flvgrab.ini", "[service]\nhost=from.file\n");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    // Without an argument, LoadServiceSettings reads from SettingsFilePath, which here is the
    // flvgrab folder inside dir.
    EXPECT_EQ(LoadServiceSettings().host, "from.file");
}

}  // namespace
}  // namespace flvgrab
