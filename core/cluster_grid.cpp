// Where a file system's clusters lie, from its boot sector: at the source's
// beginning (a card or a partition's image) or at the beginning of each
// partition that an MBR or a GPT lists (a whole drive's image).
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/recordings.h"

namespace kelmarin {

namespace {

constexpr std::int64_t Sector = 512;
constexpr std::int64_t MostClusterBytes = std::int64_t{32} << 20;  // exFAT's largest
constexpr std::int64_t MostBytes = std::int64_t{1} << 56;          // bounds every product below

std::int64_t Le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, MostBytes));
}

bool PowerOfTwo(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

bool Signed(const std::uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

std::string_view Name(const std::uint8_t* sector) {
  return {reinterpret_cast<const char*>(sector + 3), 8};
}

std::optional<ClusterGrid> Grid(std::int64_t at, std::int64_t sector, std::int64_t first,
                                std::int64_t end, std::int64_t clusterBytes) {
  if (clusterBytes < Sector || clusterBytes > MostClusterBytes || !PowerOfTwo(clusterBytes) ||
      first >= end || end > MostBytes / sector) {
    return std::nullopt;
  }
  return ClusterGrid{at + first * sector, at + end * sector, clusterBytes,
                     ClusterGrid::Found::BootSector};
}

std::optional<ClusterGrid> ExFatGrid(const std::uint8_t* s, std::int64_t at) {
  const int sectorShift = s[108];
  const int clusterShift = s[109];
  if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25) return std::nullopt;
  const std::int64_t sector = std::int64_t{1} << sectorShift;
  return Grid(at, sector, Le(s + 88, 4), Le(s + 72, 8), sector << clusterShift);
}

std::optional<ClusterGrid> NtfsGrid(const std::uint8_t* s, std::int64_t at, std::int64_t sector) {
  // Above 128, the count is a negative power of two: clusters of 128 KiB
  // and more on 512-byte sectors.
  std::int64_t perCluster = s[13];
  if (perCluster > 128) {
    if (256 - perCluster > 24) return std::nullopt;
    perCluster = std::int64_t{1} << (256 - perCluster);
  }
  return Grid(at, sector, 0, Le(s + 40, 8), sector * perCluster);
}

// FAT12, FAT16 and FAT32: the clusters follow the reserved sectors, the
// tables and (before FAT32) the root folder.
std::optional<ClusterGrid> FatGrid(const std::uint8_t* s, std::int64_t at, std::int64_t sector) {
  if (s[0] != 0xEB && s[0] != 0xE9) return std::nullopt;
  const std::int64_t perCluster = s[13];
  const std::int64_t reserved = Le(s + 14, 2);
  const std::int64_t tables = s[16];
  const std::int64_t rootEntries = Le(s + 17, 2);
  const std::int64_t tableSectors = Le(s + 22, 2) != 0 ? Le(s + 22, 2) : Le(s + 36, 4);
  const std::int64_t total = Le(s + 19, 2) != 0 ? Le(s + 19, 2) : Le(s + 32, 4);
  if (!PowerOfTwo(perCluster) || reserved == 0 || tables == 0 || tables > 4 || tableSectors == 0) {
    return std::nullopt;
  }
  const std::int64_t rootSectors = (rootEntries * 32 + sector - 1) / sector;
  return Grid(at, sector, reserved + tables * tableSectors + rootSectors, total,
              sector * perCluster);
}

std::optional<ClusterGrid> GridOfBootSector(const std::uint8_t* s, std::int64_t at) {
  if (!Signed(s)) return std::nullopt;
  if (Name(s) == "EXFAT   ") return ExFatGrid(s, at);
  const std::int64_t sector = Le(s + 11, 2);
  if (sector < Sector || sector > 4096 || !PowerOfTwo(sector)) return std::nullopt;
  if (Name(s) == "NTFS    ") return NtfsGrid(s, at, sector);
  return FatGrid(s, at, sector);
}

// Where the partitions a GPT lists begin; its header in the sector at 512.
void GptPartitions(const ReadAt& read, std::vector<std::int64_t>& starts) {
  std::array<std::uint8_t, Sector> header;
  if (read(Sector, Sector, header.data()) != Sector ||
      std::memcmp(header.data(), "EFI PART", 8) != 0) {
    return;
  }
  constexpr std::int64_t MostEntries = 128;
  const std::int64_t count = std::min(Le(header.data() + 80, 4), MostEntries);
  const std::int64_t size = Le(header.data() + 84, 4);
  if (size < 128 || size > 1024) return;
  std::vector<std::uint8_t> entries(static_cast<std::size_t>(count * size));
  const std::int64_t at = Le(header.data() + 72, 8) * Sector;
  if (at > MostBytes || read(at, count * size, entries.data()) != count * size) return;
  for (std::int64_t e = 0; e < count; ++e) {
    const std::uint8_t* entry = entries.data() + e * size;
    const bool used = std::any_of(entry, entry + 16, [](std::uint8_t b) { return b != 0; });
    if (used) starts.push_back(Le(entry + 32, 8) * Sector);
  }
}

}  // namespace

std::vector<ClusterGrid> ClusterGridsOf(const ReadAt& read) {
  std::array<std::uint8_t, Sector> sector;
  if (read(0, Sector, sector.data()) != Sector || !Signed(sector.data())) return {};
  if (const std::optional<ClusterGrid> grid = GridOfBootSector(sector.data(), 0)) return {*grid};
  constexpr int Entries = 4;
  constexpr std::int64_t Table = 446;
  constexpr std::uint8_t Protective = 0xEE;
  std::vector<std::int64_t> starts;
  for (int e = 0; e < Entries; ++e) {
    const std::uint8_t* entry = sector.data() + Table + 16 * e;
    // The first byte of an entry says whether it boots: anything else is
    // no partition table.
    if (entry[0] != 0 && entry[0] != 0x80) return {};
    if (entry[4] == Protective) {
      GptPartitions(read, starts);
    } else if (entry[4] != 0 && Le(entry + 8, 4) > 0) {
      starts.push_back(Le(entry + 8, 4) * Sector);
    }
  }
  std::vector<ClusterGrid> grids;
  for (const std::int64_t start : starts) {
    if (start > MostBytes || read(start, Sector, sector.data()) != Sector) continue;
    if (const std::optional<ClusterGrid> grid = GridOfBootSector(sector.data(), start)) {
      grids.push_back(*grid);
    }
  }
  std::sort(grids.begin(), grids.end(),
            [](const ClusterGrid& a, const ClusterGrid& b) { return a.first < b.first; });
  // Partitions that overlap say nothing to be trusted.
  for (std::size_t g = 1; g < grids.size(); ++g) {
    if (grids[g].first < grids[g - 1].end) return {};
  }
  return grids;
}

}  // namespace kelmarin
