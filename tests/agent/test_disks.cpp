#include "agent/test_disks.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "jobs/job_journal.h"

namespace tavrel::test {
namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SmallDisk::SmallDisk(std::size_t bytes) {
    if (::geteuid() != 0) {
        skip_reason_ = "mounting a small tmpfs needs root";
        return;
    }
    ::mkdir(root_.c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        skip_reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // Detached even while a killed agent's files are still being closed.
    if (mounted_)
        ::umount2(root_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(std::size_t leave) const {
    const std::string filler = file("filler");
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return;
    // Whole pages at page boundaries: each write takes one new page or fails whole.
    const std::string page(PAGE, 'x');
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        const auto size = static_cast<std::size_t>(info.st_size) / PAGE * PAGE;
        (void)!::ftruncate(fd, static_cast<off_t>(size > leave * PAGE ? size - leave * PAGE : 0));
    }
    ::close(fd);
}

void SmallDisk::empty() const {
    ::unlink(file("filler").c_str());
}

ImageDisk::ImageDisk(std::size_t bytes) {
    if (::geteuid() != 0) {
        skip_reason_ = "mounting a loop device needs root";
        return;
    }
    if (!run("truncate -s " + std::to_string(bytes) + " '" + image_ + "'") ||
        !run("mkfs.ext4 -q -F '" + image_ + "'")) {
        skip_reason_ = "cannot make an ext4 image (mkfs.ext4)";
        return;
    }
    mount();
}

std::unique_ptr<ImageDisk> ImageDisk::after_power_cut(const ImageDisk& disk) {
    std::unique_ptr<ImageDisk> copy(new ImageDisk());
    if (!disk.mounted_) {
        copy->skip_reason_ = disk.skip_reason_;
    } else if (!run("cp '" + disk.image_ + "' '" + copy->image_ + "'")) {
        // A plain copy of the bytes: the page cache of the mounted file system stays behind.
        copy->skip_reason_ = "cannot copy the image";
    } else {
        copy->mount();
    }
    return copy;
}

void ImageDisk::mount() {
    ::mkdir(root_.c_str(), 0755);
    // The file system's own journal replays at mount, as after a power cut.
    if (!run("mount -o loop,commit=300 '" + image_ + "' '" + root_ + "'")) {
        skip_reason_ = "cannot mount an ext4 image through a loop device";
        return;
    }
    mounted_ = true;
}

ImageDisk::~ImageDisk() {
    if (mounted_ && !run("umount '" + root_ + "'"))
        (void)run("umount -l '" + root_ + "'");
}

bool ImageDisk::on_disk(const std::string& text) const {
    return read_file(image_).find(text) != std::string::npos;
}

std::string journal_text_of_size(std::size_t size, const std::string& origin,
                                 const std::string& kept_id) {
    const std::int64_t now = unix_now();
    const auto line = [&](const std::optional<std::string>& from, const std::string& id,
                          std::int64_t at) {
        return format_journal_record({JournalEvent::printed, at, from, id, "tcp", 3});
    };
    const std::optional<std::string> filler = std::string("http://filler.example");
    std::string text = line(origin, kept_id, now);
    const std::size_t bare = line(filler, "", now).size();  // a filler line without its id
    for (int i = 0; size > text.size() + bare + 64; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "f%07d", i);
        text += line(filler, id, now - 1 - i);
    }
    const std::size_t last = size - text.size() - bare;  // 1 to 64 characters
    text += line(filler, std::string(last, 'z'), now - 100000);
    return text;
}

}  // namespace tavrel::test
