// Writes a small thin Mach-O executable with the load commands a test asks for, so that the macOS
// check's judge can be tried on faults no real build of ours has. It holds no code to run.
//
// Usage: macho_fixture <output> <arm64|x86_64> [--minos V | --version-min V | --ios V]
//                      [--unsigned | --tampered] [--link PATH]... [--rpath PATH]...
//   --minos V        LC_BUILD_VERSION for macOS with that oldest version (the default: 11.0)
//   --version-min V  the older LC_VERSION_MIN_MACOSX instead of LC_BUILD_VERSION
//   --ios V          LC_BUILD_VERSION for iOS instead of macOS
//   --unsigned       no LC_CODE_SIGNATURE (by default an ad-hoc signature: SHA-256 page hashes)
//   --tampered       a byte of the code changed after signing
//   --link PATH      a library to link besides /usr/lib/libSystem.B.dylib
//   --rpath PATH     an LC_RPATH
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcLoadDylib = 0xc;
constexpr std::uint32_t kLcCodeSignature = 0x1d;
constexpr std::uint32_t kLcVersionMinMacosx = 0x24;
constexpr std::uint32_t kLcBuildVersion = 0x32;
constexpr std::uint32_t kLcRpath = 0x8000001c;
constexpr std::uint32_t kLcMain = 0x80000028;
constexpr std::uint32_t kPlatformMacos = 1;
constexpr std::uint32_t kPlatformIos = 2;

void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
}

void put64(Bytes& out, std::uint64_t value) {
  put32(out, std::uint32_t(value));
  put32(out, std::uint32_t(value >> 32));
}

void put_big32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

// SHA-256 (FIPS 180-4) of a range of bytes, for the code directory's page hashes.
std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Bytes message(data, data + size);
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(std::uint8_t(size * 8 >> shift));
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* b = &message[block + 4 * std::size_t(i)];
      w[i] =
          std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t v[8];
    std::copy(h, h + 8, v);
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
      const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      std::copy_backward(v, v + 7, v + 8);
      v[4] += t1;
      v[0] = t1 + s0 + majority;
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::array<std::uint8_t, 32> digest;
  for (int i = 0; i < 32; ++i)
    digest[std::size_t(i)] = std::uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

// "11.0" or "12.3.1" as Mach-O's packed version (xxxx.yy.zz); 0 for a text that is not one.
std::uint32_t packed_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  int part = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.' && digit && part < 2) {
      ++part;
      digit = false;
    } else if (c >= '0' && c <= '9' && parts[part] < 10000) {
      parts[part] = parts[part] * 10 + std::uint32_t(c - '0');
      digit = true;
    } else {
      return 0;
    }
  }
  return digit ? (parts[0] << 16) | (parts[1] << 8) | parts[2] : 0;
}

// A load command that ends in a string (a library's or a search path's): the string follows the
// fixed part and the command is padded to 8 bytes.
Bytes string_command(std::uint32_t cmd, const Bytes& fixed, const std::string& text) {
  const std::uint32_t offset = 8 + std::uint32_t(fixed.size());
  const std::uint32_t size = (offset + std::uint32_t(text.size()) + 1 + 7) / 8 * 8;
  Bytes out;
  put32(out, cmd);
  put32(out, size);
  out.insert(out.end(), fixed.begin(), fixed.end());
  out.insert(out.end(), text.begin(), text.end());
  out.resize(size, 0);
  return out;
}

Bytes dylib(const std::string& path) {
  Bytes fixed;
  put32(fixed, 24);          // name's offset
  put32(fixed, 2);           // timestamp
  put32(fixed, 0x01000000);  // current version 256.0.0
  put32(fixed, 0x00010000);  // compatibility version 1.0.0
  return string_command(kLcLoadDylib, fixed, path);
}

Bytes segment(const char* name, std::uint64_t vmaddr, std::uint64_t vmsize, std::uint64_t fileoff,
              std::uint64_t filesize, std::uint32_t prot) {
  Bytes out;
  put32(out, kLcSegment64);
  put32(out, 72);
  char segname[16] = {};
  std::snprintf(segname, sizeof segname, "%s", name);
  out.insert(out.end(), segname, segname + sizeof segname);
  put64(out, vmaddr);
  put64(out, vmsize);
  put64(out, fileoff);
  put64(out, filesize);
  put32(out, prot);  // maxprot
  put32(out, prot);  // initprot
  put32(out, 0);     // no sections
  put32(out, 0);
  return out;
}

int usage() {
  std::cerr
      << "Usage: macho_fixture <output> <arm64|x86_64> [--minos V | --version-min V | --ios V]"
         " [--unsigned | --tampered] [--link PATH]... [--rpath PATH]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string output = argv[1];
  const std::string_view arch = argv[2];
  if (arch != "arm64" && arch != "x86_64") return usage();

  std::vector<Bytes> commands;
  std::uint32_t version_cmd = kLcBuildVersion;
  std::uint32_t platform = kPlatformMacos;
  std::uint32_t version = packed_version("11.0");
  bool is_signed = true;
  bool tampered = false;
  std::vector<Bytes> libraries = {dylib("/usr/lib/libSystem.B.dylib")};
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--unsigned") {
      is_signed = false;
    } else if (option == "--tampered") {
      tampered = true;
    } else if (!has_value) {
      return usage();
    } else if (option == "--minos" || option == "--version-min" || option == "--ios") {
      version = packed_version(argv[++i]);
      if (version == 0) return usage();
      version_cmd = option == "--version-min" ? kLcVersionMinMacosx : kLcBuildVersion;
      platform = option == "--ios" ? kPlatformIos : kPlatformMacos;
    } else if (option == "--link") {
      libraries.push_back(dylib(argv[++i]));
    } else if (option == "--rpath") {
      Bytes fixed;
      put32(fixed, 12);  // path's offset
      commands.push_back(string_command(kLcRpath, fixed, argv[++i]));
    } else {
      return usage();
    }
  }

  Bytes version_command;
  put32(version_command, version_cmd);
  if (version_cmd == kLcBuildVersion) {
    put32(version_command, 24);
    put32(version_command, platform);
    put32(version_command, version);  // minos
    put32(version_command, version);  // sdk
    put32(version_command, 0);        // no tools
  } else {
    put32(version_command, 16);
    put32(version_command, version);
    put32(version_command, version);
  }
  commands.push_back(version_command);
  commands.insert(commands.end(), libraries.begin(), libraries.end());
  Bytes main_command;
  put32(main_command, kLcMain);
  put32(main_command, 24);
  put64(main_command, 0);  // entry offset
  put64(main_command, 0);  // stack size
  commands.push_back(main_command);

  // The file: header and commands, then the code's pages, then the signature's linkedit data:
  // a SuperBlob holding one code directory (ad-hoc, SHA-256 hashes of 4 KiB pages).
  const std::uint64_t text_size = 0x4000;
  constexpr std::uint32_t kPageShift = 12;
  constexpr std::uint32_t kPages = std::uint32_t(text_size >> kPageShift);
  constexpr std::uint32_t kDirectoryHeader = 48;
  const std::string identifier = "fixture";
  const std::uint32_t hash_offset = kDirectoryHeader + std::uint32_t(identifier.size()) + 1;
  const std::uint32_t directory_size = hash_offset + 32 * kPages;
  const std::uint32_t signature_size = (20 + directory_size + 15) / 16 * 16;
  if (is_signed) {
    Bytes code_signature;
    put32(code_signature, kLcCodeSignature);
    put32(code_signature, 16);
    put32(code_signature, std::uint32_t(text_size));
    put32(code_signature, signature_size);
    commands.push_back(code_signature);
  }
  const std::uint64_t base = 0x100000000;  // __PAGEZERO's 4 GiB, then the image
  commands.insert(commands.begin(), segment("__LINKEDIT", base + text_size, 0x4000, text_size,
                                            is_signed ? signature_size : 0, 1));
  commands.insert(commands.begin(), segment("__TEXT", base, text_size, 0, text_size, 5));
  commands.insert(commands.begin(), segment("__PAGEZERO", 0, base, 0, 0, 0));

  std::uint32_t commands_size = 0;
  for (const Bytes& command : commands) commands_size += std::uint32_t(command.size());
  Bytes file;
  put32(file, 0xfeedfacf);
  put32(file, arch == "arm64" ? 0x0100000c : 0x01000007);
  put32(file, arch == "arm64" ? 0 : 3);  // CPU subtype: all
  put32(file, 2);                        // MH_EXECUTE
  put32(file, std::uint32_t(commands.size()));
  put32(file, commands_size);
  put32(file, 0x200085);  // MH_NOUNDEFS | MH_DYLDLINK | MH_TWOLEVEL | MH_PIE
  put32(file, 0);
  for (const Bytes& command : commands) file.insert(file.end(), command.begin(), command.end());
  if (file.size() > text_size) return usage();
  file.resize(text_size, 0);
  if (is_signed) {
    Bytes signature;
    put_big32(signature, 0xfade0cc0);  // the embedded signature's SuperBlob
    put_big32(signature, 20 + directory_size);
    put_big32(signature, 1);
    put_big32(signature, 0);   // slot: the code directory
    put_big32(signature, 20);  // at this offset
    put_big32(signature, 0xfade0c02);
    put_big32(signature, directory_size);
    put_big32(signature, 0x20100);  // version
    put_big32(signature, 0x2);      // flags: ad-hoc
    put_big32(signature, hash_offset);
    put_big32(signature, kDirectoryHeader);  // the identifier's offset
    put_big32(signature, 0);                 // no special slots
    put_big32(signature, kPages);
    put_big32(signature, std::uint32_t(text_size));                           // code limit
    signature.insert(signature.end(), {32, 2, 0, std::uint8_t(kPageShift)});  // SHA-256 hashes
    put_big32(signature, 0);
    put_big32(signature, 0);  // no scatter
    signature.insert(signature.end(), identifier.begin(), identifier.end());
    signature.push_back(0);
    for (std::uint32_t page = 0; page < kPages; ++page) {
      const auto digest =
          sha256(&file[std::size_t(page) << kPageShift], std::size_t(1) << kPageShift);
      signature.insert(signature.end(), digest.begin(), digest.end());
    }
    signature.resize(signature_size, 0);
    file.insert(file.end(), signature.begin(), signature.end());
  }
  if (tampered) file[text_size - 1] ^= 1;

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  out.close();
  if (!out) {
    std::cerr << "macho_fixture: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
