// Writes a small thin Mach-O executable with the load commands a test asks for, so that the macOS
// check's judge can be tried on faults no real build of ours has. It holds no code to run.
//
// Usage: macho_fixture <output> <arm64|x86_64> [--minos V | --version-min V | --ios V]
//                      [--unsigned] [--link PATH]... [--rpath PATH]...
//   --minos V        LC_BUILD_VERSION for macOS with that oldest version (the default: 11.0)
//   --version-min V  the older LC_VERSION_MIN_MACOSX instead of LC_BUILD_VERSION
//   --ios V          LC_BUILD_VERSION for iOS instead of macOS
//   --unsigned       no LC_CODE_SIGNATURE (by default an empty ad-hoc signature blob)
//   --link PATH      a library to link besides /usr/lib/libSystem.B.dylib
//   --rpath PATH     an LC_RPATH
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
         " [--unsigned] [--link PATH]... [--rpath PATH]...\n";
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
  std::vector<Bytes> libraries = {dylib("/usr/lib/libSystem.B.dylib")};
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--unsigned") {
      is_signed = false;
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

  // The file: header and commands, then a page of text, then the signature's linkedit data (an
  // empty SuperBlob: present, as the judge looks for, though no Mac would accept it).
  const std::uint64_t text_size = 0x4000;
  Bytes signature;
  if (is_signed) {
    put_big32(signature, 0xfade0cc0);
    put_big32(signature, 12);
    put_big32(signature, 0);
    signature.resize(16, 0);
    Bytes code_signature;
    put32(code_signature, kLcCodeSignature);
    put32(code_signature, 16);
    put32(code_signature, std::uint32_t(text_size));
    put32(code_signature, std::uint32_t(signature.size()));
    commands.push_back(code_signature);
  }
  const std::uint64_t base = 0x100000000;  // __PAGEZERO's 4 GiB, then the image
  commands.insert(commands.begin(),
                  segment("__LINKEDIT", base + text_size, 0x4000, text_size, signature.size(), 1));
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
  file.insert(file.end(), signature.begin(), signature.end());

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  out.close();
  if (!out) {
    std::cerr << "macho_fixture: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
