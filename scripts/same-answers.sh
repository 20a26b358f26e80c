#!/usr/bin/env bash
# Runs one table of pure commands (among them one of each module that answers without the
# machine's tools or the network: render_live, transfer, remote, seller) through the Linux program
# and through the Windows program under Wine, and fails unless standard output, standard error and
# the exit status agree byte for byte.
# usage: scripts/same-answers.sh LINUX_PROGRAM WINDOWS_PROGRAM   (WINEPREFIX set by the caller)
set -uo pipefail
linux=$1
windows=$2
wine=${WINE:-wine}

job='"input":{"engine":"blender","frameStart":1,"frameEnd":7,"samples":128,"resolutionPx":2073600,"complexity":0.5,"minVramMb":8000,"minTier":1,"deadlineSecsFromNow":86400,"budgetTotal":0,"apiBase":"","token":"t"}'
cases=(
  'estimate_earnings|{"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","idleHours":8,"demand":2,"earlyBird":false}'
  'estimate_earnings|{"vendor":"nvidia","name":"NVIDIA GeForce RTX 3060","idleHours":3.5,"demand":1,"earlyBird":true}'
  'estimate_earnings|{"vendor":"amd","name":"AMD Radeon RX 7900 XTX","idleHours":24,"demand":3,"earlyBird":false}'
  'estimate_earnings|{"vendor":"intel","name":"Intel Arc A770","idleHours":0,"demand":0,"earlyBird":false}'
  'estimate_earnings|{"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090 – Zürich","idleHours":12,"demand":2,"earlyBird":true}'
  'estimate_earnings|{"vendor":"nvidia"}'
  'estimate_earnings|{"vendor":"nvidia","name":"x","idleHours":"eight","demand":2,"earlyBird":false}'
  "preview_split|{$job,\"parallelism\":2}"
  "preview_split|{$job,\"parallelism\":0}"
  "preview_split|{$job,\"parallelism\":-1}"
  "preview_split|{$job}"
  "merge_output|{$job,\"frames\":[{\"frame\":3,\"path\":\"c\",\"chunkId\":\"x\"},{\"frame\":1,\"path\":\"a\",\"chunkId\":\"x\"},{\"frame\":1,\"path\":\"a2\",\"chunkId\":\"y\"}]}"
  "merge_output|{$job,\"frames\":[{\"frame\":1,\"path\":\"a\"}]}"
  'plan_job|{}'
  'quote_notebook|{"gpu":3}'
  'read_scene|{"path":"notes.txt"}'
  'transfer_download|{"url":"http://127.0.0.1:9/frame.png","destPath":"frames/"}'
  'open_workstation_stream|{"streamUrl":"http://stream.example/desk","user":"u","password":"p"}'
  'upload_capsule_snapshot|{"sessionId":"s","sshHostname":"h","sshUser":"root","privateKey":"k","parts":[{"partNumber":1,"url":"https://a/1"}],"partSizeBytes":5242879,"maxBytes":1}'
  'render_chunk_local|{"scenePath":"scene.blend","outDir":"out","frameStart":1,"frameEnd":4000000000}'
  'render_chunk_local|{"scenePath":"сцена-场景/scene.blend","outDir":"кадры-帧","frameStart":1,"frameEnd":4000000000}'
  'read_scene|{"path":"D:/Projects/сцена-场景/Level.umap"}'
  'read_scene|{"path":"сцена-场景/notes.txt"}'
  'no_such_command|{}'
  'estimate_earnings|[1,2]'
  'estimate_earnings|{"vendor":'
)

# The same paths as a Windows user gives them (backslashes) and as a Linux user does: the answers agree.
paired=(
  'read_scene|{"path":"/Projects/сцена-场景/Level.umap"}|{"path":"D:\\Projects\\сцена-场景\\Level.umap"}'
  'read_scene|{"path":"/Projects/shot/tiny.uproject"}|{"path":"D:\\Projects\\shot\\tiny.uproject"}'
  'read_scene|{"path":"/Projects/сцена-场景/"}|{"path":"D:\\Projects\\сцена-场景\\"}'
)

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
# compare NAME LINUX_ARGS WINDOWS_ARGS
compare() {
  "$linux" invoke "$1" "$2" >"$dir/l.out" 2>"$dir/l.err"; lrc=$?
  "$wine" "$windows" invoke "$1" "$3" >"$dir/w.out" 2>"$dir/w.err"; wrc=$?
  if cmp -s "$dir/l.out" "$dir/w.out" && cmp -s "$dir/l.err" "$dir/w.err" && [ "$lrc" = "$wrc" ]; then
    echo "same: $1 $3"
  else
    failed=1
    echo "DIFFERENT: $1 $2 as $3 (exit $lrc on Linux, $wrc on Windows)"
    diff <(cat "$dir/l.out" "$dir/l.err") <(cat "$dir/w.out" "$dir/w.err") | head -20
  fi
}
for entry in "${cases[@]}"; do
  compare "${entry%%|*}" "${entry#*|}" "${entry#*|}"
done
for entry in "${paired[@]}"; do
  rest=${entry#*|}
  compare "${entry%%|*}" "${rest%%|*}" "${rest#*|}"
done
exit $failed
