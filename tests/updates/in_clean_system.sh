#!/bin/sh
# Runs as root inside a clean Debian system that has only the Elvora package installed (by apt),
# and tries it as a new user would: the demo, a process run on a meeting made here with ffmpeg,
# the desktop program's start, then the package's removal. Each step's output and exit status go
# to /results, which the test copies out and checks; this script checks nothing itself, so that
# every step runs and reports even when an earlier one failed.
set -u
results=/results
mkdir -p "$results"

# A user of its own (the apt variant has no useradd: the files are plain text).
echo 'meetings:x:1000:1000:Meeting publisher:/home/meetings:/bin/sh' >>/etc/passwd
echo 'meetings:x:1000:' >>/etc/group
mkdir -p /home/meetings
chown 1000:1000 /home/meetings
as_user() {
    runuser -u meetings -- env HOME=/home/meetings TMPDIR=/tmp "$@"
}
cd /home/meetings

# step NAME COMMAND...: runs it as the user, keeping its stdout, stderr and exit status.
step() {
    name=$1
    shift
    status=0
    as_user "$@" >"$results/$name.out" 2>"$results/$name.err" || status=$?
    echo "$status" >"$results/$name.status"
}

step demo elvora demo /home/meetings/demo

# A second meeting: two slides with a pause in the sound under each.
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
slide() {
    printf "drawtext=fontfile=%s:text='%s':fontsize=40:x=(w-tw)/2:y=(h-th)/2:enable='%s'" \
        "$font" "$1" "$2"
}
step make_meeting ffmpeg -nostdin -v error \
    -f lavfi -i "color=c=white:s=640x360:r=10:d=24,$(slide 'Budget Vote' 'lt(t,12)'),$(slide 'Road Repairs' 'gte(t,12)')" \
    -f lavfi -i "sine=frequency=220:sample_rate=48000:duration=24,volume='if(lt(mod(t,12),7),0.5,0)':eval=frame" \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest /home/meetings/council.mp4
step process elvora --describer local process /home/meetings/council.mp4 --mode both \
    --out /home/meetings/council

# The window must still be up after 5 s (timeout's status 124), not have failed to start.
step desktop env QT_QPA_PLATFORM=offscreen timeout 5 elvora-desktop

for folder in demo council; do
    [ -d "/home/meetings/$folder" ] && cp -a "/home/meetings/$folder" "$results/"
done

status=0
apt-get remove -y elvora >"$results/remove.out" 2>&1 || status=$?
echo "$status" >"$results/remove.status"
for program in /usr/bin/elvora /usr/bin/elvora-desktop /usr/libexec/elvora/elvora-transcribe; do
    [ ! -e "$program" ] || echo "$program" >>"$results/left_after_removal"
done
exit 0
