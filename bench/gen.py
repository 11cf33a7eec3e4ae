#!/usr/bin/env python3
"""Writes the sources of a large C and C++ program for the link benchmark.

Usage: gen.py OUTDIR [--c-files N] [--cxx-files N] [--funcs N] [--lib-files N]
       gen.py OUTDIR --big-cxx N

The program: C files of plain functions that call into each other, C++
files that instantiate the same templates and inline functions (so every
object carries COMDAT groups for the linker to fold), and two libraries of
C files that become archives; main calls into all of it so that nothing is
dead. The output is deterministic for given counts.

With --big-cxx N it writes instead N heavy C++ files (each instantiates the
standard containers, algorithms, streams and std::function for a type of its
own, so that with -g every object carries megabytes of debug information and
hundreds of COMDAT groups) and a main that calls into each of them.
"""
import argparse
import os


def c_file(index, funcs, prefix):
    out = [f"// generated: {prefix} file {index}", "#include <stddef.h>", ""]
    out.append(f"static int {prefix}_table_{index}[{funcs}] = {{" +
               ", ".join(str((index * 31 + f) % 97) for f in range(funcs)) + "};")
    for f in range(funcs):
        name = f"{prefix}_{index}_{f}"
        callee = f"{prefix}_{index}_{f - 1}" if f > 0 else None
        out.append(f"int {name}(int x) {{")
        out.append(f"  int y = x * {f + 3} + {prefix}_table_{index}[{f}];")
        if callee:
            out.append(f"  if (y & 1) y += {callee}(x >> 1);")
        out.append("  for (int i = 0; i < (x & 7); ++i) y ^= y << 1;")
        out.append("  return y;")
        out.append("}")
    out.append(f"int {prefix}_entry_{index}(int x) {{ return {prefix}_{index}_{funcs - 1}(x); }}")
    return "\n".join(out) + "\n"


TEMPLATE_HEADER = """// generated: templates shared by every C++ file of the benchmark
#pragma once
#include <map>
#include <string>
#include <vector>

template <typename T, int N> struct accumulator {
  std::vector<T> values;
  void add(T v) { values.push_back(v * N); }
  T total() const {
    T t{};
    for (const T &v : values) t += v;
    return t;
  }
};

template <typename K> inline int count_keys(const std::map<K, int> &m) {
  int n = 0;
  for (const auto &kv : m) n += kv.second;
  return n;
}

inline std::string label(int i) { return "item" + std::to_string(i); }
"""


def cxx_file(index, funcs):
    out = [f"// generated: C++ file {index}", '#include "templates.h"', ""]
    for f in range(funcs):
        n = (index + f) % 8 + 1
        out.append(f"int cxx_{index}_{f}(int x) {{")
        out.append(f"  accumulator<long, {n}> acc;")
        out.append("  for (int i = 0; i < (x & 15); ++i) acc.add(i);")
        out.append("  std::map<std::string, int> m;")
        out.append(f"  m[label(x % {f + 2})] += 1;")
        out.append("  accumulator<double, 2> d;")
        out.append("  d.add(x * 0.5);")
        out.append("  return int(acc.total()) + count_keys(m) + int(d.total());")
        out.append("}")
    out.append(f"extern \"C\" int cxx_entry_{index}(int x) {{ return cxx_{index}_{funcs - 1}(x); }}")
    return "\n".join(out) + "\n"


BIG_CXX_HEADER = """// generated: what every heavy C++ file includes
#ifndef BIG_H
#define BIG_H
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>
#endif
"""


def big_cxx_file(index):
    return f"""// generated: heavy C++ file {index}
#include "big.h"

namespace u{index} {{
struct rec0 {{
  int a;
  long b;
  std::string name;
  double w;
  bool operator<(const rec0 &o) const {{ return a < o.a; }}
}};
template <typename T> int work(int x) {{
  std::map<std::string, T> m;
  std::vector<T> v;
  std::unordered_map<int, T> h;
  std::set<T> s;
  std::deque<T> d;
  for (int i = 0; i < (x & 15); ++i) {{
    T t{{}};
    t.a = i * x + {index};
    m["k" + std::to_string(i)] = t;
    v.push_back(t);
    h[i] = t;
    s.insert(t);
    d.push_back(t);
  }}
  std::sort(v.begin(), v.end(), [](const T &p, const T &q) {{ return q < p; }});
  auto sp = std::make_shared<T>();
  sp->a = x;
  std::function<int(const T &)> f = [&](const T &t) {{ return t.a + sp->a; }};
  std::ostringstream os;
  for (auto &kv : m) os << kv.first << f(kv.second);
  return int(os.str().size() + h.size() + s.size() + d.size()) + v.front().a % 7;
}}
}} // namespace u{index}
extern "C" int big_entry_{index}(int x) {{ return u{index}::work<u{index}::rec0>(x); }}
"""


def write_big_cxx(outdir, count):
    with open(os.path.join(outdir, "big.h"), "w") as f:
        f.write(BIG_CXX_HEADER)
    for i in range(count):
        with open(os.path.join(outdir, f"big_{i}.cpp"), "w") as f:
            f.write(big_cxx_file(i))
    decls = [f'extern "C" int big_entry_{i}(int);' for i in range(count)]
    calls = [f"  sum += big_entry_{i}(x);" for i in range(count)]
    main_src = ["// generated: the heavy benchmark's main", "#include <cstdio>", ""] + decls + [
        "int main(int argc, char **) {", "  int x = argc + 3;", "  long sum = 0;"
    ] + calls + ['  std::printf("%ld\\n", sum);', "  return 0;", "}"]
    with open(os.path.join(outdir, "main.cpp"), "w") as f:
        f.write("\n".join(main_src) + "\n")
    print(f"{count} heavy C++ files in {outdir}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--c-files", type=int, default=300)
    ap.add_argument("--cxx-files", type=int, default=120)
    ap.add_argument("--funcs", type=int, default=12)
    ap.add_argument("--lib-files", type=int, default=80)
    ap.add_argument("--big-cxx", type=int, default=0)
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    if a.big_cxx:
        write_big_cxx(a.outdir, a.big_cxx)
        return

    def write(name, text):
        with open(os.path.join(a.outdir, name), "w") as f:
            f.write(text)

    write("templates.h", TEMPLATE_HEADER)
    for i in range(a.c_files):
        write(f"c_{i}.c", c_file(i, a.funcs, "c"))
    for i in range(a.cxx_files):
        write(f"cxx_{i}.cpp", cxx_file(i, a.funcs))
    for lib in ("liba", "libb"):
        for i in range(a.lib_files):
            write(f"{lib}_{i}.c", c_file(i, a.funcs, lib))

    decls, calls = [], []
    for i in range(a.c_files):
        decls.append(f'extern "C" int c_entry_{i}(int);')
        calls.append(f"  sum += c_entry_{i}(x);")
    for i in range(a.cxx_files):
        decls.append(f'extern "C" int cxx_entry_{i}(int);')
        calls.append(f"  sum += cxx_entry_{i}(x);")
    for lib in ("liba", "libb"):
        # Only every other archive member is needed: the rest must stay out.
        for i in range(0, a.lib_files, 2):
            decls.append(f'extern "C" int {lib}_entry_{i}(int);')
            calls.append(f"  sum += {lib}_entry_{i}(x);")
    main_src = ["// generated: the benchmark's main", "#include <cstdio>", ""] + decls + [
        "int main(int argc, char **) {",
        "  int x = argc + 3;",
        "  long sum = 0;",
    ] + calls + ['  std::printf("%ld\\n", sum);', "  return 0;", "}"]
    write("main.cpp", "\n".join(main_src) + "\n")
    print(f"{a.c_files} C, {a.cxx_files} C++, {2 * a.lib_files} archive files, "
          f"{a.funcs} functions each, in {a.outdir}")


if __name__ == "__main__":
    main()
