# Sourced by the benches that run Debian's CopyQ beside the program (after x_session.sh, with `fail`
# defined): copyq_history N gives CopyQ a fresh history of N items (it holds at most 10,000) and
# the global hotkey Ctrl+` for its toggle, and leaves it stopped; COPYQ_ITEMS is the count it holds.
copyq_history() {
  COPYQ_ITEMS=$(($1 > 10000 ? 10000 : $1))
  rm -rf "$HOME/.config/copyq" "$HOME/.local/share/copyq"
  mkdir -p "$HOME/.config/copyq"
  printf '%s\n' '[Commands]' '1\Command=copyq: toggle()' '1\GlobalShortcut=ctrl+`' '1\IsGlobalShortcut=true' \
    '1\Name=Toggle' 'size=1' >"$HOME/.config/copyq/copyq-commands.ini"
  copyq >/dev/null 2>&1 &
  local cq=$!
  wait_for "CopyQ's server" 60 bash -c 'copyq eval 1 >/dev/null 2>&1'
  copyq config maxitems 10000 >/dev/null
  copyq config check_clipboard false >/dev/null
  if ((COPYQ_ITEMS > 0)); then
    copyq eval "for (var i = 0; i < $COPYQ_ITEMS; ++i) add('Item ' + i + ' of the seeded history, some words to draw')" >/dev/null
  fi
  copyq exit >/dev/null 2>&1 || true
  wait "$cq" 2>/dev/null || true
}
