/*
 * Builds what a store test needs on disk or in memory. TempDir owns a unique folder for as long as
 * it lives, and the free functions put files, modification times and databases at the paths they
 * are given, or build a row without a database. Failures of mkdtemp and utimensat become
 * exceptions, so that a test stops at the broken preparation and not at a later, misleading check.
 */
#pragma once
// Temporary folders, small databases and file times for the store tests.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sql/connection.h"
#include "sql/row.h"

namespace store2_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "norvelka-store2-XXXXXX").string();
        // mkdtemp writes the final name over the six X in place, which is why it gets a writable
        // string and not a constant.
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp");
        path_ = made;
    }
    ~TempDir() {
        // With an error code a failed clean-up does not throw out of the destructor. Owner rights
        // come back first, because entries cannot normally be removed from a folder without write
        // permission, which a test may have taken away.
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& text) {
    // Missing parent folders are made here, so a test can name a nested path directly.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A local time as a time point (TZ of the test run).
inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1 mktime works out itself whether summer time applies on that day; a fixed 0 would
    // shift summer dates by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Entry 0 is the access time and entry 1 the modification time; both get the same value.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    // A symbolic link gets the time itself, not the file it points to.
    if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// A small shop database with the two tables the folder check counts.
inline void make_shop_db(const fs::path& path, int orders = 2, int customers = 1) {
    // The database must not hold these tables yet, since CREATE TABLE fails for a name that
    // exists.
    fs::create_directories(path.parent_path());
    sql::Connection db(path);
    db.executescript(
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT);"
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, internal INTEGER);");
    for (int i = 0; i < orders; ++i) db.execute("INSERT INTO orders (note) VALUES ('Auftrag')");
    for (int i = 0; i < customers; ++i) db.execute("INSERT INTO customers (internal) VALUES (0)");
    db.commit();
}

// Names and values belong together by position, so both lists need the same order and length.
inline sql::Row row(std::vector<std::string> columns, std::vector<sql::Value> values) {
    return sql::Row(std::make_shared<const std::vector<std::string>>(std::move(columns)), std::move(values));
}

inline fs::path fixture_dir() {
    // A variable that is set but empty still counts as set and gives the relative path
    // fixtures/3mf.
    const char* shared = std::getenv("NORVELKA_SHARED_DIR");
    return fs::path(shared ? shared : "/work/shared") / "fixtures" / "3mf";
}

}  // namespace store2_test
