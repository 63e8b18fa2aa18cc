#!/usr/bin/env bash
# Real DV from ffmpeg in AVI, MOV and MKV: the frames found must equal the raw
# stream byte for byte.
set -euo pipefail
dvscan=$1
dir=$2
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
ff -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 2 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv x.dv
status=0
for container in avi mov mkv; do
  ff -f dv -i x.dv -c copy "x.$container"
  "$dvscan" "x.$container" "from-$container.dv" >/dev/null
  if cmp -s x.dv "from-$container.dv"; then
    echo "ok: $container"
  else
    echo "FAILED: frames from $container differ from the raw stream"
    status=1
  fi
done
exit $status
