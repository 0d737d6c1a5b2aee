#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "support/temp_dir.h"

// Real file systems for the journal's disk faults: a tiny tmpfs that a test fills up, and an ext4
// image on a loop device whose "disk" (the image file) shows what a power cut would leave. Both
// need root (mount); without it `mounted()` is false and `skip_reason()` says why.
namespace tavrel::test {

inline constexpr std::size_t PAGE = 4096;  // tmpfs hands out space in pages

class SmallDisk {
  public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    std::string file(const std::string& name) const { return root_ + "/" + name; }
    // Takes every free page but `leave` with a filler file.
    void fill(std::size_t leave = 0) const;
    // Gives the filler's pages back.
    void empty() const;

  private:
    TempDir dir_;
    std::string root_ = dir_.file("disk");
    bool mounted_ = false;
    std::string skip_reason_;
};

// An ext4 file system in an image file, mounted through a loop device. Data a program wrote and
// did not flush sits in the page cache of the mounted file system; the image has only what was
// put on the "disk". Mounted with a long commit interval, so nothing reaches the disk by itself
// while a test looks.
class ImageDisk {
  public:
    // A fresh image of `bytes`, formatted and mounted.
    explicit ImageDisk(std::size_t bytes);
    // A copy of `disk`'s image as it is now, mounted: what a machine would find after a power
    // cut at this moment.
    static std::unique_ptr<ImageDisk> after_power_cut(const ImageDisk& disk);
    ~ImageDisk();
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    std::string file(const std::string& name) const { return root_ + "/" + name; }
    // Whether the image (the disk, not the page cache) holds `text`.
    bool on_disk(const std::string& text) const;

  private:
    ImageDisk() = default;
    void mount();

    TempDir dir_;
    std::string image_ = dir_.file("disk.img");
    std::string root_ = dir_.file("disk");
    bool mounted_ = false;
    std::string skip_reason_;
};

// The text of a journal of exactly `size` bytes: one printed record of `origin` for `kept_id`,
// and printed records of another origin from the last minute making up the rest, so that a start
// keeps all of them and its compaction writes the same size again.
std::string journal_text_of_size(std::size_t size, const std::string& origin,
                                 const std::string& kept_id);

}  // namespace tavrel::test
