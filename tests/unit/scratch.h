// scratch.h: small fixtures the unit tests share: a scratch directory that is
// removed afterwards, files written into it, and environment variables put
// back as they were.
#ifndef VG_TEST_SCRATCH_H
#define VG_TEST_SCRATCH_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A fresh directory under the system's temporary directory.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vg-unit-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

  // Writes `content` to `rel`, creating the directories on the way.
  std::string write(const std::string &rel, const std::string &content, mode_t mode = 0644) const {
    std::string full = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    FILE *f = fopen(full.c_str(), "wb");
    if (!f) {
      ADD_FAILURE() << "cannot write " << full;
      return full;
    }
    if (!content.empty()) fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    chmod(full.c_str(), mode);
    return full;
  }
  // A shell script that the tool runner can start.
  std::string script(const std::string &rel, const std::string &body) const {
    return write(rel, "#!/bin/sh\n" + body, 0755);
  }
  std::string mkdir(const std::string &rel) const {
    std::string full = *this / rel;
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  std::string path_;
};

// Sets or unsets environment variables for one test and puts the old values
// back when it ends.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  void set(const std::string &name, const std::string &value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string &name) {
    save(name);
    unsetenv(name.c_str());
  }
  // A null value unsets.
  void put(const std::string &name, const char *value) {
    if (value)
      set(name, value);
    else
      unset(name);
  }

 private:
  void save(const std::string &name) {
    const char *v = getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline bool path_exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

#endif
