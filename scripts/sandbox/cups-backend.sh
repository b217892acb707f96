#!/bin/bash
# CUPS backend of the sandbox's PDF queue: each job becomes a file of its own in the folder
# that the queue's device URI names ("quorvel-sandbox:/path/to/folder", percent-encoded), so
# that no printed fax overwrites another (a file:// device would write every job to the same
# file). The job's data is the queue's final PDF, written unchanged.
# Called by cupsd as: job-id user title copies options [file]; without arguments it lists
# its device for lpinfo.
set -u

if (($# == 0)); then
    echo 'direct quorvel-sandbox "Unknown" "Quorvel sandbox: PDF files in a folder"'
    exit 0
fi
if (($# < 5 || $# > 6)); then
    echo "Usage: quorvel-sandbox job-id user title copies options [file]" >&2
    exit 1
fi
# Exit codes of the CUPS backend interface: 0 done, 1 the job failed.
job=$1 title=$3
folder=${DEVICE_URI:-}
folder=${folder#quorvel-sandbox:}
folder=${folder#//}
folder=$(printf '%b' "${folder//%/\\x}")
if [[ $folder != /* || ! -d $folder ]]; then
    echo "ERROR: the output folder \"$folder\" does not exist" >&2
    exit 1
fi
name=$(printf '%s' "$title" | LC_ALL=C tr -c 'A-Za-z0-9._-' '_' | cut -c1-60)
name="$(date +%Y%m%d-%H%M%S)-job$job-${name:-untitled}.pdf"
part="$folder/.job$job.part"
if (($# == 6)); then cat -- "$6"; else cat; fi >"$part" || {
    rm -f "$part"
    echo "ERROR: cannot write into $folder" >&2
    exit 1
}
# Owned like the folder, so that whoever started the sandbox can open and delete it.
chown --reference="$folder" "$part" 2>/dev/null
chmod 0644 "$part"
mv -f "$part" "$folder/$name" || exit 1
echo "INFO: wrote $folder/$name" >&2
exit 0
