#!/usr/bin/env bash
# The shared library exports the public API and nothing else: no test hook, no scripted
# driver, no internal class of the platform or the toolkit; and holds no test code at all.
set -euo pipefail
library=${1:?usage: exported_symbols.sh LIBRARY}
command -v nm >/dev/null || { echo "nm missing: skipped"; exit 77; }

everything=$(nm -D -C --defined-only "$library" | awk '{ $1 = ""; print }' | sed 's/^ *//')
# Weak symbols are instances of templates and inline functions of the standard library and Qt
# (exported by those libraries' own visibility), and the sanitizers' own: only the strong ones
# are ours to list.
symbols=$(awk '$1 ~ /^[TDBR]$/ && $2 !~ /^__odr_asan/ { $1 = ""; print }' <<<"$everything" |
  sed 's/^ *//')
[ -n "$symbols" ] || { echo "no exported symbol at all in $library" >&2; exit 1; }

# What may be exported: the control, its enumerations (namespace Lumipic), its toolkit bases,
# the platform API in its namespace.
allowed='^(TLumipic|TCustomControl|TCanvas|Lumipic)::|^(non-virtual thunk to |typeinfo |typeinfo name |vtable |VTT )?(for )?(TLumipic|TCustomControl|TCanvas|lumipic::platform::)|^lumipic::platform::|^Lumipic::|^FrameCallback\(|^(_edata|_end|__bss_start|_init|_fini)$'
unexpected=$(grep -Ev "$allowed" <<<"$symbols" || true)
if [ -n "$unexpected" ]; then
  echo "exported but not public API:" >&2
  echo "$unexpected" >&2
  exit 1
fi
for forbidden in platform_testing test_seams ScriptedDriver "CaptureWindow::" TestPatternDriver; do
  if grep -q "$forbidden" <<<"$everything"; then
    echo "$forbidden is exported" >&2
    exit 1
  fi
done
# The test library's code (its capture services and their fake parts), and the form pieces only
# our own programs use, are not in the shipped library at all, hidden or not; nor is any hook
# a test could set in an application's process.
if inside=$(nm -C "$library" 2>/dev/null) && [ -n "$inside" ]; then
  for forbidden in platform_testing test_seams ScriptedDriver BoundedLog FakeCamera TestService \
      ScopedService SwitchedCameraSystem SettableVersion TestAnswerer CountingBeeps TestObserver \
      TListBox TRadioGroup TSpinEdit 'TForm::' 'TImage::' 'TLabel::' FormFont; do
    if grep -q "$forbidden" <<<"$inside"; then
      echo "$forbidden is inside the shipped library" >&2
      exit 1
    fi
  done
  # An application's capture service shows every dialog: the shipped library holds no
  # dialog answerer at all.
  if grep -E '(vtable|typeinfo) for .*Answerer' <<<"$inside" | grep -vq 'for DialogAnswerer$'; then
    echo "a dialog answerer is inside the shipped library" >&2
    exit 1
  fi
  # No function the entry points could consult for a hook: the service's observer and dialog
  # answerer are interfaces it owns, called with what they observe or answer.
  if grep -Eq '(MessageSent|DriverQueried|Beeped|AnswerDialog)\(\)' <<<"$inside"; then
    echo "a test hook is inside the shipped library" >&2
    exit 1
  fi
fi
for needed in 'TLumipic::TLumipic(QWidget\*)' 'TLumipic::staticMetaObject' \
    'lumipic::platform::GlobalLock(unsigned int)' 'lumipic::platform::capDriverConnect'; do
  grep -q "$needed" <<<"$symbols" || { echo "$needed is not exported" >&2; exit 1; }
done
echo "$(wc -l <<<"$symbols") exported symbols, all public API"
