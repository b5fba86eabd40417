// The read-only rules of the programs (guard_programs.hpp). Each spec names
// only what keeps its program read-only; whatever a program can also do
// that writes, deletes, runs commands or changes the system is left out, and
// where such an option shares a prefix with a harmless one it is listed with
// "!" so that no abbreviation of it passes.
#include "ai/guard/guard_programs.hpp"

#include <iterator>
#include <unordered_map>

namespace pelorix::ai {
namespace {

// One row of the table: a program's name and the text that says what the program may be given.
// Both members are views of string literals, which live as long as the process, so the pieces that
// read_spec cuts out of them stay valid without being copied. A row holds no logic. What a program
// may do is changed by editing its text, and the parser needs a change only when a new kind of
// item is wanted.
struct Spec {
  // The key under which the rule is found, compared as a whole and with upper and lower case kept
  // apart. It is one word such as ls, or several joined by single blanks such as git stash list. A
  // group and its verbs are separate rows: docker image and docker image ls do not know of each
  // other, and neither takes over options from the other. An option wanted in both places has to
  // be written in both.
  std::string_view name;
  // Items separated by blanks, in three sorts: bare words that set a property of the whole rule,
  // prefixes with a value such as ops=1 or need=l,list, and options with their dashes. The order
  // is free as long as nothing is said twice. When two items set the same thing, such as the form,
  // the operand count or one short letter, the later one stands, while lists such as need= grow.
  // An empty text is valid: the rows for true and false leave their rules at the defaults.
  std::string_view text;
};

// Long texts are written as several adjacent literals, which the language joins with nothing in
// between. The blank before a closing quote is therefore part of the grammar. Without it, "--help"
// followed by "--version" becomes the single item --help--version, which is accepted as an option
// of that name and raises no error, so two real options are lost. Inside a comma list the seam
// must have no blank: the verbs of systemctl go on after "list-dependencies," and a blank there
// would turn the rest into an item that spoils the rule.
constexpr Spec kSpecs[] = {
    // Programs that only read: every option they may take is listed.
    {"ls", "files -aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvwxXZ1 -I: -T: -w: --all --almost-all --author --escape "
           "--block-size= --ignore-backups --color? --directory --dired --classify? --file-type --format= "
           "--full-time --group-directories-first --no-group --human-readable --si "
           "--dereference-command-line --dereference-command-line-symlink-to-dir --hide= --hyperlink? "
           "--indicator-style= --inode --ignore= --kibibytes --dereference --numeric-uid-gid --literal "
           "--hide-control-chars --show-control-chars --quote-name --quoting-style= --reverse --recursive "
           "--size --sort= --time= --time-style= --tabsize= --width= --context --zero --help --version"},
    {"ll", "files -aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvwxXZ1 -I: -T: -w: --all --almost-all --human-readable "
           "--reverse --recursive --sort= --time= --time-style= --color? --full-time --inode --size"},
    {"pwd", "-LP --logical --physical ops=0"},
    {"cat", "files -AbeEnstTuv --show-all --number-nonblank --show-ends --number --squeeze-blank --show-tabs "
            "--show-nonprinting --help --version"},
    {"head", "files -c: -n: -qvz -0123456789 --bytes= --lines= --quiet --silent --verbose --zero-terminated"},
    {"tail", "files -c: -n: -s: -fFqvz -0123456789 --bytes= --lines= --follow? --retry --pid= --sleep-interval= "
             "--max-unchanged-stats= --quiet --silent --verbose --zero-terminated"},
    {"tac", "files -br -s: --before --regex --separator="},
    {"nl", "files -b: -d: -f: -h: -i: -l: -n: -s: -v: -w: -p --body-numbering= --section-delimiter= "
           "--footer-numbering= --header-numbering= --line-increment= --join-blank-lines= --number-format= "
           "--no-renumber --number-separator= --starting-line-number= --number-width="},
    {"grep", "files -EFGPiyvwxczLlmobHhnTZUqsrRa -e: -f: -m: -A: -B: -C: -d: -D: -0123456789 --extended-regexp "
             "--fixed-strings --basic-regexp --perl-regexp --regexp= --file= --ignore-case --no-ignore-case "
             "--word-regexp --line-regexp --null-data --no-messages --invert-match --max-count= --byte-offset "
             "--line-number --no-line-number? --line-buffered --with-filename --no-filename --label= "
             "--only-matching --quiet --silent --binary-files= --text --directories= --devices= --recursive "
             "--dereference-recursive --include= --exclude= --exclude-from= --exclude-dir= "
             "--files-without-match --files-with-matches --count --initial-tab --null --before-context= "
             "--after-context= --context= --group-separator= --no-group-separator --color? --colour? "
             "--binary --help --version"},
    {"cut", "files -b: -c: -d: -f: -nsz --bytes= --characters= --delimiter= --fields= --complement "
            "--only-delimited --output-delimiter= --zero-terminated"},
    {"wc", "files -cmlLw --bytes --chars --lines --max-line-length --words --files0-from= --total="},
    {"stat", "files -Lft -c: --dereference --file-system --format= --printf= --terse --cached="},
    {"diff", "files -qscenyltTiEZbwBaNrpdu -C: -U: -W: -I: -x: -X: -S: -F: -D: --brief --report-identical-files "
             "--context? --unified? --ed --normal --rcs --side-by-side --width= --left-column "
             "--suppress-common-lines --expand-tabs --initial-tab --ignore-case --ignore-tab-expansion "
             "--ignore-trailing-space --ignore-space-change --ignore-all-space --ignore-blank-lines "
             "--ignore-matching-lines= --text --recursive --new-file --unidirectional-new-file --exclude= "
             "--exclude-from= --starting-file= --show-c-function --show-function-line= --label= "
             "--from-file= --to-file= --minimal --horizon-lines= --strip-trailing-cr --color? --palette= "
             "--speed-large-files --no-dereference --suppress-blank-empty --ifdef= --line-format= "
             "--old-line-format= --new-line-format= --unchanged-line-format= --old-group-format= "
             "--new-group-format= --changed-group-format= --unchanged-group-format= --tabsize= --help "
             "--version"},
    {"comm", "files -123z --check-order --nocheck-order --output-delimiter= --total --zero-terminated"},
    {"jq", "-rjacnesSCMRL: -f: --raw-output --join-output --ascii-output --compact-output --null-input "
           "--exit-status --slurp --sort-keys --color-output --monochrome-output --raw-input --tab "
           "--indent= --arg= --argjson= --slurpfile= --rawfile= --args --jsonargs --from-file= --seq "
           "--stream --stream-errors --unbuffered --raw-output0 --help --version"},
    {"hexdump", "files -bcCdoxvL -e: -f: -n: -s: --one-byte-octal --one-byte-char --canonical --two-bytes-decimal "
                "--two-bytes-octal --two-bytes-hex --format= --format-file= --length= --skip= --no-squeezing "
                "--color?"},
    {"od", "files -abcdfilosxv -A: -j: -N: -S:: -t: -w:: --address-radix= --endian= --skip-bytes= --read-bytes= "
           "--strings? --format= --output-duplicates --width? --traditional"},
    {"strings", "-adfw -n: -t: -e: -s: -T: -U: -0123456789 --all --data --print-file-name --bytes= --radix= "
                "--encoding= --include-all-whitespace --output-separator= --target= --unicode= no@"},
    {"ps", "-AaCcdefFgGHjlLMNOopqsStTuUVvwxyZ -C: -G: -g: -o: -O: -p: -q: -s: -t: -U: -u: --sort= --pid= "
           "--ppid= --format= --forest --no-headers --headers --cols= --columns= --width= --lines= --rows= "
           "--quick-pid= --sid= --user= --User= --Group= --group= --deselect --cumulative --context --tty= "
           "--help? --version"},
    {"pidof", "-scnxqz -o: -d: -S:"},
    {"df", "-ahHiklPTx -B: -t: -x: --all --block-size= --human-readable --si --inodes --local --output? "
           "--portability --print-type --sync --no-sync --total --type= --exclude-type="},
    {"du", "files -0abcDhHklLmPsSx -B: -d: -t: -X: --null --all --apparent-size --block-size= --bytes --total "
           "--dereference-args --max-depth= --human-readable --inodes --dereference --count-links "
           "--no-dereference --separate-dirs --si --summarize --threshold= --time? --time-style= "
           "--exclude-from= --exclude= --one-file-system --files0-from="},
    {"free", "-bkmghltvw -s: -c: --bytes --kilo --mega --giga --tera --peta --kibi --mebi --gibi --tebi --pebi "
             "--human --si --lohi --total --seconds= --count= --wide --committed"},
    {"vmstat", "-afmnsdDtw -p: -S: -C: --active --forks --slabs --one-header --stats --disk --disk-sum "
               "--partition= --unit= --timestamp --wide"},
    {"iostat", "-cdhkmNstVxyzH -g: -j: -o: -p:: --human --compact --pretty --dec="},
    {"lscpu", "-abeJpsxyBC -c:: --all --online --offline --bytes --caches? --extended? --json --parse? "
              "--sysroot= --hex --physical --output-all"},
    {"lsblk", "-abDdfiJlMmnOPpSsTtzAHyvN -e: -I: -o: -x: -E: -w: -Q: --all --bytes --discard --nodeps "
              "--exclude= --fs --include= --ascii --json --list --merge --perms --noheadings --output= "
              "--output-all --pairs --paths --raw --scsi --inverse --topology --tree? --width= --sort= "
              "--zoned --nvme --virtio --dedup= --filter= --highlight= --sysroot= --properties --list-columns"},
    {"uname", "-asnrvmpio --all --kernel-name --nodename --kernel-release --kernel-version --machine "
              "--processor --hardware-platform --operating-system ops=0"},
    {"whoami", "ops=0"},
    {"id", "-agGnruzZ --context --group --groups --name --real --user --zero ops=1"},
    {"uptime", "-ps --pretty --since ops=0"},
    {"cal", "-13nSmsyYjwvc: -n: --one --three --months= --span --monday --sunday --julian --year --twelve "
            "--week? --vertical --color? --columns="},
    {"printenv", "-0 --null"},
    {"which", "-as"},
    {"whereis", "-bmsuflg -B: -M: -S:"},
    {"type", "-afpPt"},
    {"echo", "form=echo"},
    {"printf", "form=printf"},
    {"ping", "-46qvnDOaAU -c: -i: -w: -W: -s: -t: -I: -p: -Q: -M: -m: -S: -T: -r"},
    {"traceroute", "-46dFInrTUVAe -q: -w: -m: -f: -s: -i: -N: -z: -t: -l: --icmp --tcp --udp --udplite "
                   "--sim-queries= --queries= --wait= --max-hops= --first= --source= --interface= --tos= "
                   "--mtu --back --resolve-hostnames --extensions --as-path-lookups --version --help"},
    {"dig", "-46hmruvx -t: -c: -q: -b: -f: -k: -y:"},
    {"nslookup", "ops=2 no+ litops"},
    {"host", "-aACdlrRsTUvVw46 -c: -N: -R: -t: -W: -m:"},
    {"lsof", "-abClnNPRtUvVwXhKM -c: -d: -g: -i:: -o:: -p: -r: -s: -u: -F: -T:: -e: -x::"},
    {"top", "-bcEeHiOsS1hv -d: -E: -e: -n: -o: -p: -u: -U: -w::"},
    {"htop", "-CHMtUVh -d: -F: -p: -s: -u: --delay= --filter= --pid= --sort-key= --user= --tree --no-color "
             "--no-mouse --no-unicode --readonly --highlight-changes? --no-meters --help --version"},
    {"w", "-hiosfup --no-header --ip-addr --old-style --short --from --no-current --pids ops=1"},
    {"who", "-abdHlmpqrstTuw --all --boot --dead --heading --login --lookup --process --count --runlevel "
            "--short --time --mesg --users --writable ops=2"},
    {"last", "-adFiRwx -n: -s: -t: -f: -p: -0123456789 --hostlast --dns --fulltimes --ip --limit= "
             "--nohostname --since= --until= --present= --fullnames --system --time-format="},
    {"md5sum", "files -bctzw --binary --check --tag --text --zero --ignore-missing --quiet --status --strict --warn"},
    {"sha1sum", "files -bctzw --binary --check --tag --text --zero --ignore-missing --quiet --status --strict --warn"},
    {"sha224sum", "files -bctzw --binary --check --tag --text --zero --ignore-missing --quiet --status --strict --warn"},
    {"sha256sum", "files -bctzw --binary --check --tag --text --zero --ignore-missing --quiet --status --strict --warn"},
    {"sha384sum", "files -bctzw --binary --check --tag --text --zero --ignore-missing --quiet --status --strict --warn"},
    {"sha512sum", "files -bctzw --binary --check --tag --text --zero --ignore-missing --quiet --status --strict --warn"},
    {"b2sum", "files -bctzw -l: --length= --binary --check --tag --text --zero --ignore-missing --quiet --status "
              "--strict --warn"},
    {"cksum", "files -czlw -a: -l: --algorithm= --base64 --check --length= --raw --tag --untagged --zero --debug "
              "--ignore-missing --quiet --status --strict --warn"},
    {"sum", "files -rs --sysv"},
    {"zcat", "files -fhlLqrtvV --force --help --list --license --quiet --recursive --test --verbose --version"},
    {"xzcat", "files -kfqvQ -T: --single-stream --no-sparse --memlimit= --threads= --quiet --verbose"},
    {"lzcat", "files -kfqvQ -T: --single-stream --no-sparse --memlimit= --threads= --quiet --verbose"},
    {"bzcat", "files -sqv --small --quiet --verbose"},
    {"zipinfo", "-12smlvhMtTz"},
    {"clear", "-xV -T: ops=0"},
    {"true", ""}, {"false", ""},
    {"sleep", "--help --version"},
    {"basename", "-az -s: --multiple --suffix= --zero"},
    {"dirname", "-z --zero"},
    {"readlink", "files -femnqsvz --canonicalize --canonicalize-existing --canonicalize-missing --no-newline --quiet "
                 "--silent --verbose --zero"},
    {"realpath", "files -emLPqsz --relative-to= --relative-base= --canonicalize-existing --canonicalize-missing "
                 "--logical --physical --quiet --strip --no-symlinks --zero"},
    {"getent", "-i -s: --service= --no-idn"},
    {"ulimit", "-SHabcdefiklmnpqrstuvxPRT ops=0"},
    {"tput", "-xV -T: litops"},
    {"resize", "-cus"},
    {"lsb_release", "-adirscv --all --description --id --release --codename --short --version --help ops=0"},
    {"arch", "ops=0"},
    {"nproc", "--all --ignore= ops=0"},
    {"cd", "-LPe@ ops=1"}, {"pushd", "-n ops=1"}, {"popd", "-n ops=1"},
    {"tr", "-cCdst --complement --delete --squeeze-repeats --truncate-set1"},
    {"pgrep", "-lacfinovwxrA -d: -g: -G: -O: -P: -s: -t: -u: -U: -F: --list-name --list-full --count "
              "--delimiter= --full --pgroup= --group= --ignore-case --newest --oldest --older= --parent= "
              "--session= --terminal= --euid= --uid= --inverse --lightweight --exact --pidfile= --logpidfile "
              "--runstates= --ns= --nslist= --cgroup= --ignore-ancestors --env="},
    {"pstree", "-aAcgGhlnpsStTuUZ -C: -H: -N: --arguments --ascii --compact-not --color= --show-pgids --vt100 "
               "--highlight-all --highlight-pid= --long --numeric-sort --ns-sort= --show-pids --show-parents "
               "--ns-changes --thread-names --hide-threads --uid-changes --unicode --security-context"},
    {"findmnt", "-AabCcDeFfiJklmnPrRsUuvxy -d: -F: -M: -N: -O: -o: -p:: -S: -T: -t: -w: -I: -Q: -H: --all "
                "--ascii --bytes --nocanonicalize --canonicalize --df --direction= --evaluate --tab-file= "
                "--first-only --invert --json --kernel --list --mountpoint= --mtab --task= --noheadings "
                "--options= --output= --output-all --pairs --poll? --real --pseudo --raw --source= --fstab "
                "--target= --types= --notruncate --uniq --verbose --verify --timeout= --shadowed --list-columns "
                "--id= --uniq-id= --filter= --hyperlink?"},
    {"lsmod", "ops=0"},
    {"modinfo", "-adlpn0 -F: -k: -b: --author --description --license --parameters --filename --null "
                "--field= --set-version= --basedir="},
    {"lspci", "-mtvkxbDPnMqQJ -s: -d: -i: -p: -A: -H: -F: -O:"},
    {"lsusb", "-vtV -s: -d: -D:"},
    {"groups", ""},
    {"locale", "-amckv --all-locales --charmaps --category-name --keyword-name --verbose"},
    {"column", "-tnxeLJdpS -s: -o: -c: -R: -N: -H: -E: -W: -T: -O: -r: -l: -i: --table --separator= "
               "--output-separator= --output-width= --fillrows --table-columns= --table-name= "
               "--table-right= --table-hide= --table-noextreme= --table-wrap= --table-truncate= "
               "--table-order= --table-empty-lines --table-noheadings --json --keep-empty-lines --tree= "
               "--tree-id= --tree-parent="},
    {"paste", "-sz -d: --delimiters= --serial --zero-terminated"},
    {"join", "-iz -a: -e: -j: -o: -t: -v: -1: -2: --check-order --nocheck-order --header --ignore-case "
             "--zero-terminated"},
    {"fold", "-bs -w: --bytes --spaces --width="},
    {"rev", "-0 --zero"},
    {"seq", "-w -f: -s: --format= --separator= --equal-width"},
    {"expr", "stop"},
    {"cmp", "files -bls -i: -n: --print-bytes --ignore-initial= --verbose --bytes= --quiet --silent"},
    {"base64", "-di -w: --decode --ignore-garbage --wrap="},
    {"zgrep", "files -EFGPiyvwxczLlmobHhnTZUqsrRa -e: -f: -m: -A: -B: -C: -0123456789 --extended-regexp "
              "--fixed-strings --basic-regexp --perl-regexp --regexp= --file= --ignore-case --word-regexp "
              "--line-regexp --invert-match --max-count= --byte-offset --line-number --with-filename "
              "--no-filename --label= --only-matching --quiet --silent --text --files-without-match "
              "--files-with-matches --count --null --before-context= --after-context= --context= --color? "
              "--colour?"},
    {"mpstat", "-AuTHn -I: -P: -o: --dec="},
    {"dpkg-query", "-lWsSLp -f: --list --show --status --search --listfiles --print-avail --showformat= "
                   "--admindir= --root= --load-avail --no-pager"},
    {"getconf", "-a -v:"},
    {"namei", "files -lmonvxZ --long --modes --owners --nosymlinks --vertical --mountpoints --context"},
    {"lslogins", "-acefGLnprsuz -g: -l: -o: --acc-expiration --colon-separate --export --failed --supp-groups "
                 "--groups= --last --logins= --newline --noheadings --notruncate --output= --output-all --pwd "
                 "--raw --system-accs --time-format= --user-accs --context --print0 --wtmp-file= --btmp-file= "
                 "--lastlog="},
    {"lsns", "-JlnruWT -o: -p: -t: --json --list --noheadings --output= --output-all --task= --raw --type= "
             "--notruncate --nowrap --tree? --persistent --filter="},
    {"lslocks", "-biJnru -o: -p: --bytes --noinaccessible --json --noheadings --output= --output-all --pid= "
                "--raw --notruncate"},
    {"users", "ops=1"},
    {"tty", "-s --silent --quiet ops=0"},
    {"systemd-detect-virt", "-cvrq --container --vm --chroot --private-users --quiet --list --cvm --list-cvm "
                            "ops=0"},
    {"lsattr", "files -RVadlpv"},
    {"getfacl", "files -adceEsRLPtnp --access --default --omit-header --all-effective --no-effective --skip-base "
                "--recursive --logical --physical --tabular --numeric --absolute-names"},
    {"iotop", "-obPaktq -n: -d: -p: -u: --only --batch --iter= --delay= --pid= --user= --processes "
              "--accumulated --kilobytes --time --quiet"},
    {"dstat", "-acdfghilmnprstTvy -C: -D: -I: -N: -S: --all --cpu --disk --io --load --mem --net --page "
              "--proc --swap --sys --time --epoch --vmstat --full --nocolor --noheaders --noupdate --float "
              "--integer --bw --top-cpu --top-mem --top-io --top-bio --top-latency --fs --ipc --lock --raw "
              "--socket --tcp --udp --unix --aio --list !--output"},
    {"mtr", "-46FextlCpjnbrwWzuTSh -F: -c: -i: -s: -B: -m: -f: -U: -G: -M: -o: -y: -a: -I: --report "
            "--report-wide --report-cycles= --interval= --psize= --max-ttl= --first-ttl= --no-dns "
            "--show-ips --curses --gtk --raw --split --xml --csv --json --aslookup --ipinfo= --address= "
            "--interface= --tos= --mark= --gracetime= --timeout= --udp --tcp --sctp --order= --help --version"},
    {"tracepath", "-46nbV -l: -m:"},
    {"whois", "-HIlLmMcxbBGdKrRa -i: -T: -g: -s: -q: -t: -v: --verbose --no-recursion --help --version"},
    {"logname", "ops=0"},
    {"readelf", "-ahlSgtesnrudVADcIwTWLRNCxpXz -x: -p: -R: -w:: -P:: --all --file-header --program-headers "
                "--segments --section-headers --sections --section-groups --section-details --headers --syms "
                "--symbols --dyn-syms --lto-syms --notes --relocs --unwind --dynamic --version-info "
                "--arch-specific --use-dynamic --hex-dump= --string-dump= --relocated-dump= --debug-dump? "
                "--archive-index --histogram --wide --demangle? --no-demangle --sym-base= --ctf= --sframe? "
                "--decompress --process-links --extra-sym-info --no-extra-sym-info no@"},
    {"nm", "-aABCDefgjlnopPrsStuUvVX -t: --debug-syms --print-file-name --demangle? --no-demangle --dynamic "
           "--defined-only --format= --extern-only --line-numbers --numeric-sort --no-sort --portability "
           "--print-armap --reverse-sort --size-sort --special-syms --synthetic --radix= --undefined-only "
           "--with-symbol-versions --without-symbol-versions --quiet --target= --ifunc-chars= --unicode= "
           "!--plugin no@"},
    {"size", "-ABdoxtG --format= --radix= --totals --common --target= no@"},
    {"sestatus", "-vb ops=0"}, {"getenforce", "ops=0"},
    {"test", "form=test"}, {"[", "form=test"},
    {"objdump", "-adDfhpPrRsStTwxgeGWlCz -j: -M: --disassemble? --all-headers --headers --section= "
                "--syms --dynamic-syms --reloc --dynamic-reloc --full-contents --file-headers --private-headers "
                "--demangle? --line-numbers --source --wide --start-address= --stop-address= "
                "--disassembler-options= --no-show-raw-insn"},
    {"fdisk", "-lb:u::s --list --sector-size= --units? --getsz need=l,list,s,getsz"},
    {"sfdisk", "-ldJ --list --dump --json --show-size need=l,d,J,list,dump,json,show-size"},
    {"parted", "-lms --list --machine --script ops=0 need=l,list"},
    {"blkid", "-o: -s: -t: -lL: -U: -pin: -u: -dk --output= --match-tag= --match-token= --list-one "
              "--label= --uuid= --probe --info --match-types= --usages= --no-encoding --list-filesystems"},
    {"chage", "-l --list ops=1 need=l,list"},
    {"systemd-analyze", "verbs=time,blame,critical-chain,calendar,timespan,timestamp,unit-paths,cat-config,"
                        "security --no-pager --user --system -H: -M: --host= --machine= --fuzz= --iterations="},
    {"umask", "-Sp ops=0"},
    {"pidstat", "-dhHIlrRstuvw -C: -G: -p: -T: -U:: --human --dec="},
    {"stty", "-ag -F: --all --save --file= ops=0"},
    {"mount", "-lt: --show-labels --types= ops=0"},
    {"swapon", "-s --show? --summary --noheadings --raw --bytes ops=0 need=s,show,summary"},
    {"sysctl", "-aAXbeNnqd -r: --all --binary --ignore --names --values --quiet --pattern= --deprecated noeq"},
    {"timedatectl", "verbs=status,show,list-timezones,timesync-status,show-timesync -H: -M: -ap: --host= "
                    "--machine= --no-pager --no-ask-password --all --property= --value --monitor"},
    {"localectl", "verbs=status,list-locales,list-keymaps,list-x11-keymap-models,list-x11-keymap-layouts "
                  "-H: -M: --host= --machine= --no-pager --no-ask-password"},
    {"loginctl", "verbs=list-sessions,list-users,list-seats,session-status,show-session,user-status,show-user "
                 "-H: -M: -ap: --host= --machine= --no-pager --no-legend --all --property= --value --full"},
    {"networkctl", "verbs=list,status,lldp,label -asln: --all --stats --full --lines= --no-pager --no-legend "
                   "--json="},
    {"resolvectl", "verbs=status,statistics,query -46 -i: -t: -c: --interface= --type= --class= --no-pager "
                   "--legend="},
    {"go", "sub!"},
    {"go version", "-mv"},
    {"openssl", "form=openssl"},
    {"nginx", "-tTvVq need=t,T,v,V ops=0"},
    {"ethtool", "-ikgaSlcmPTde ops=1"},
    {"apt", "verbs=list,show,search,policy,depends,rdepends -a --installed --upgradable --all-versions "
            "--names-only --full"},
    {"apt-cache", "verbs=policy,show,search,depends,rdepends,madison,showpkg,stats,pkgnames -n -f --names-only "
                  "--full --installed"},
    {"dpkg", "-lLsSp --list --listfiles --status --search --print-avail --get-selections --print-architecture "
             "need=l,L,s,S,p,list,listfiles,status,search,print-avail,get-selections,print-architecture"},
    {"rpm", "-qailfcdRp --query --all --info --list --file --configfiles --docfiles --requires --package "
            "--provides --whatprovides --whatrequires --changelog --scripts need=q,query"},

    // Shells, interpreters, editors and clients that run or change anything
    // they are told to.
    {"sh", "version"}, {"bash", "version"}, {"python", "version"}, {"python3", "version"},
    {"node", "-v --version ops=0 need=v,version"}, {"php", "-v --version ops=0 need=v,version"}, {"awk", "stop form=awk -F: -v:"}, {"mawk", "stop form=awk -F: -v:"}, {"gawk", "stop form=awk -F: -v:"}, {"vim", "version"}, {"vi", "version"}, {"nano", "version"},
    {"mysql", "form=mysql -e: -h: -P: -u: -D: -S: -p:: -tBNsrEvV --execute= --host= --port= --user= "
              "--database= --socket= --protocol= --table --batch --skip-column-names --column-names --silent "
              "--raw --vertical --verbose --version --connect-timeout= --default-character-set= --ssl-mode= "
              "--ssl-ca= --ssl --skip-ssl --password? ops=1 need=e,execute,V,version !--defaults-file "
              "!--defaults-extra-file !--defaults-group-suffix !--init-command !--pager !--tee !--local-infile "
              "!--plugin-dir !--default-auth !--load-data-local-dir !--login-path !--print-defaults"},
    {"mariadb", "form=mysql -e: -h: -P: -u: -D: -S: -p:: -tBNsrEvV --execute= --host= --port= --user= "
                "--database= --socket= --protocol= --table --batch --skip-column-names --column-names --silent "
                "--raw --vertical --verbose --version --connect-timeout= --default-character-set= --ssl-mode= "
                "--ssl-ca= --ssl --skip-ssl --password? ops=1 need=e,execute,V,version !--defaults-file "
                "!--defaults-extra-file !--defaults-group-suffix !--init-command !--pager !--tee "
                "!--local-infile !--plugin-dir !--default-auth !--load-data-local-dir !--login-path "
                "!--print-defaults"},
    {"watch", "stop form=watch -dtbegcxpwr -n: -q: --interval= --differences? --no-title --beep --errexit "
              "--chgexit --color --no-color --exec --precise --no-wrap --no-linewrap --equexit="},
    {"xargs", "stop form=xargs -0prtx -a: -d: -E: -I: -L: -n: -P: -s: -i:: -e:: -l:: --null --arg-file= "
              "--delimiter= --eof? --replace? --max-lines? --max-args= --max-procs= --interactive "
              "--no-run-if-empty --max-chars= --verbose --exit --process-slot-var= --show-limits !--open-tty"},
    {"command", "form=command -pvV"},
    {"nc", "-zvnu46 -w: need=z"}, {"ncat", "version"}, {"wget", "form=wget -qSv46O: -T: -t: -U: --quiet --verbose --no-verbose --server-response --spider "
               "--output-document= --timeout= --tries= --user-agent= !--header --no-check-certificate "
               "--max-redirect= --inet4-only --inet6-only --version !--execute !--config !--input-file "
               "!--output-file !--append-output !--directory-prefix !--post-data !--post-file !--method "
               "!--body-data !--body-file"}, {"zip", "version"},

    {"alias", "ops=0"},
    {"history", "ops=1"},
    {"env", "stop form=env -i -0 -u: --ignore-environment --null --unset= !--split-string !--chdir"},
    {"tree", "-adlfxLPIiqNQpugshDFvtcUrnCASJX -L: -P: -I: --noreport --si --du --timefmt= --dirsfirst "
             "--charset= --filelimit= --prune --matchdirs --gitignore --sort= !--output !--fromfile"},
    {"file", "-bihLzZknrsNpEl0 -m: -e: -F: -P: -f: --mime --mime-type --mime-encoding --brief --dereference "
             "--no-dereference --keep-going --raw --special-files --uncompress --extension --print0 "
             "--files-from= --separator= --magic-file= --exclude= --parameter= --no-pad --no-buffer "
             "!--compile !--checking-printout"},
    {"rg", "-iSswxvnNlcHIoFuLzUqp0 -A: -B: -C: -m: -t: -T: -g: -e: -f: -j: -r: -M: -E: --hidden "
           "--no-ignore --files --type= --type-not= --glob= --iglob= --json --max-depth= --context= "
           "--after-context= --before-context= --count --files-with-matches --files-without-match "
           "--fixed-strings --smart-case --ignore-case --case-sensitive --word-regexp --line-regexp "
           "--line-number --no-line-number --no-heading --heading --color= --colors= --stats --sort= "
           "--sortr= --multiline --max-count= --replace= --only-matching --invert-match --follow "
           "--search-zip --text --null --vimgrep --column --trim --no-messages --encoding= --threads= "
           "--regexp= --file= --max-filesize= --one-file-system --passthru --quiet --pretty exact "
           "!--pre !--pre-glob"},
    {"sort", "-bdfghiMnRrVcCmsuz -k: -t: -S: -T: --parallel= --batch-size= --key= --field-separator= "
             "--buffer-size= --temporary-directory= --numeric-sort --human-numeric-sort --reverse --unique "
             "--ignore-case --version-sort --general-numeric-sort --month-sort --random-sort "
             "--random-source= --check? --merge --stable --zero-terminated --dictionary-order "
             "--ignore-leading-blanks --ignore-nonprinting --debug --files0-from= --sort= "
             "!--output !--compress-program"},
    {"uniq", "-cdDuizf:s:w: --count --repeated --all-repeated? --unique --ignore-case --skip-fields= "
             "--skip-chars= --check-chars= --zero-terminated --group? ops=1"},
    {"less", "-NSRriIFXMmneEgGJKqQswWBLcdfaU -x: -z: -j: -p: -h: -y: -b: -P: -T: -t: --LINE-NUMBERS "
             "--chop-long-lines --quit-if-one-screen --no-init --ignore-case --IGNORE-CASE "
             "--RAW-CONTROL-CHARS --raw-control-chars --quiet --silent --squeeze-blank-lines --tabs= "
             "--pattern= --prompt= --follow-name --mouse --wordwrap no+ !--log-file !--LOG-FILE "
             "!--lesskey-file !--lesskey-src"},
    {"more", "-dlfpcsun: -0123456789 no+"},
    {"find", "form=find"},
    {"sed", "form=sed -nsEruz -e: -l: --quiet --silent --regexp-extended --null-data --zero-terminated "
            "--separate --unbuffered --line-length= --posix --debug --sandbox --expression= "
            "!--in-place !--file !--follow-symlinks"},
    {"xxd", "form=xxd ops=1"},
    {"curl", "form=curl -sSfLkviIGN#46 -o: -w: -m: -A: -u: -x: -e: -E: -b: -r: -z: -U: -Y: -y: --max-time= "
             "--connect-timeout= !--header --user-agent= --user= --proxy= --proxy-user= --referer= "
             "--cert= --key= --cacert= --capath= --cookie= --range= --resolve= --connect-to= --retry= "
             "--retry-delay= --retry-max-time= --compressed --silent --show-error --fail --fail-with-body "
             "--location --insecure --verbose --include --head --get --no-buffer --ipv4 --ipv6 --http1.0 "
             "--http1.1 --http2 --http3 --no-progress-meter --noproxy= --limit-rate= --max-redirs= "
             "--time-cond= --interface= --dns-servers= --url= --tlsv1.2 --tlsv1.3 --tls-max= "
             "--ssl-no-revoke --path-as-is --globoff --raw --tr-encoding "
             "--output= --write-out= !--output-dir !--remote-name !--remote-name-all !--remote-header-name "
             "!--upload-file !--config !--dump-header !--cookie-jar !--data !--data-ascii !--data-binary "
             "!--data-raw !--data-urlencode !--form !--form-string !--request !--json !--trace "
             "!--trace-ascii !--stderr !--libcurl !--etag-save !--etag-compare !--hsts !--alt-svc "
             "!--create-dirs !--ftp-create-dirs !--quote !--post301 !--post302 !--post303 !--mail-from "
             "!--mail-rcpt !--netrc-file !--next"},
    {"date", "-uRI:: -d: -f: -r: --date= --file= --iso-8601? --rfc-3339= --rfc-email --reference= --utc "
             "--universal --debug --resolution +ops ops=1 !--set"},
    {"hostname", "-aAdfiIsyv --alias --all-fqdns --domain --fqdn --long --ip-address --all-ip-addresses "
                 "--short --yp --nis --verbose ops=0 !--boot !--file"},
    {"hostnamectl", "verbs=status -H: -M: --host= --machine= --static --transient --pretty --json= "
                    "--no-ask-password"},
    {"dmesg", "-HTklxLwWrtuSPJe -l: -f: -s: -F: -0123456789 --human --ctime --kernel --level= --facility= "
              "--decode --color? --follow --follow-new --raw --notime --userspace --nopager --since= "
              "--until= --time-format= --syslog --reltime --show-delta --buffer-size= --file= "
              "--force-prefix --noescape --json !--clear !--read-clear !--console-level !--console-off "
              "!--console-on"},
    {"journalctl", "-fraexqkmlNhe -u: -o: -p: -g: -S: -U: -t: -T: -D: -M: -F: -i: -c: -n:: -b:: "
                   "-0123456789 --unit= --user-unit= --lines? --follow --boot? --reverse --pager-end "
                   "--no-pager --all --catalog --quiet --dmesg --merge --full --no-full --utc --no-hostname "
                   "--output= --output-fields= --priority= --grep= --case-sensitive? --since= --until= "
                   "--identifier= --exclude-identifier= --directory= --file= --machine= --field= --fields "
                   "--list-boots --disk-usage --header --system --user --cursor= --after-cursor= "
                   "--show-cursor --facility= --namespace= --verify --root= --invocation= "
                   "!--vacuum-size !--vacuum-time !--vacuum-files !--rotate !--flush !--sync "
                   "!--relinquish-var !--smart-relinquish-var !--setup-keys !--update-catalog !--cursor-file "
                   "!--new-id128 !--interval !--verify-key"},
    {"ss", "-hVHnraloemipsEZzb460tudwxSMO -f: -A: -N: -F: --numeric --resolve --all --listening --options "
           "--extended --memory --processes --info --summary --tcp --udp --raw --unix --sctp --dccp "
           "--vsock --xdp --events --context --contexts --packet --bpf --oneline --no-header --ipv4 "
           "--ipv6 --family= --query= --socket= --net= --filter= --tos --cgroup --inet-sockopt --mptcp "
           "--tipc --tipcinfo --threads --help --version !--kill !--diag !--kill-all"},
    {"arp", "-aenv -i: -H: -A: -t: --all --numeric --verbose --device= --hw-type= !--delete !--set !--file"},
    {"route", "-nevFC -A: --numeric --extend --verbose --fib --cache ops=0"},
    {"ifconfig", "-asv ops=1"},
    {"netstat", "-atunlprisecoWvxwgMNCFZT -A: --all --tcp --udp --numeric --listening --program --route "
                "--interfaces --statistics --extend --timers --wide --continuous --unix --raw --groups "
                "--verbose --numeric-hosts --numeric-ports --numeric-users --protocol= --masquerade "
                "--symbolic --fib --cache --inet --inet6 ops=0"},
    {"ip", "form=ip"},
    {"atop", "-acdmnsvgyCMDNAPjJ1 -0123456789 -r: -b: -e: -S -L: -f"},
    {"sar", "-ABbdHhqrSuvWwyzxj: -I: -n: -P: -f: -s: -e: -i: -m: -F --human --pretty --dev= --fs= --iface= "
            "--dec= --sadc !-o"},
    {"systemctl",
     "verbs=status,show,cat,list-units,list-unit-files,list-sockets,list-timers,list-jobs,list-dependencies,"
     "list-machines,list-paths,list-automounts,is-active,is-enabled,is-failed,is-system-running,get-default,"
     "show-environment,help "
     "-HMtpPnoalqr -H: -M: -t: -p: -P: -n: -o: --host= --machine= --type= --state= --property= --value "
     "--plain --no-legend --legend= --no-pager --full --all --lines= --output= --failed --quiet --recursive "
     "--reverse --after --before --with-dependencies --show-types --user --system --global --json= "
     "--firmware-setup? --timestamp= --check-inhibitors= --no-ask-password --job-mode= "
     "!--root !--runtime !--force !--now !--kill-whom !--signal !--preset-mode !--mkdir !--marked "
     "!--kill-value !--wait"},
    {"service", "form=service --status-all"},
    {"gzip", "-cdkltnNqvr123456789 -S: --stdout --to-stdout --decompress --uncompress --keep --list --test "
             "--quiet --verbose --fast --best --no-name --name --suffix= --recursive "
             "need-ops=c,stdout,to-stdout,l,list,t,test !--force !--rsyncable"},
    {"gunzip", "-cdkltnNqvr -S: --stdout --to-stdout --decompress --uncompress --keep --list --test --quiet "
               "--verbose --no-name --name --suffix= --recursive need-ops=c,stdout,to-stdout,l,list,t,test "
               "!--force"},
    {"bzip2", "form=compressor -cdktqvsz123456789 --stdout --compress --decompress --keep --test --quiet "
              "--verbose --small --fast --best !--force"},
    {"xz", "form=compressor -cdkltqvze0123456789 -T: -F: --stdout --to-stdout --compress --decompress "
           "--uncompress --keep --list --test --quiet --verbose --extreme --threads= --format= !--force"},
    {"unzip", "-lptvZzq12hmsM need=l,p,t,v,Z,z"},
    {"tar", "form=tar oldstyle -tvzjJaRf: --force-local -T: -X: --list --verbose --gzip --gunzip --bzip2 --xz --zstd --lzma "
            "--auto-compress --file= --files-from= --exclude= --exclude-from= --wildcards --no-wildcards "
            "--anchored --no-anchored --numeric-owner --full-time --utc --block-number --no-recursion "
            "--quoting-style= --show-transformed-names --occurrence? --ignore-case --totals? need=t,list "
            "!--to-command !--use-compress-program !--checkpoint-action !--rsh-command !--info-script "
            "!--new-volume-script !--to-stdout !--extract !--get !--create !--append !--update "
            "!--delete !--diff !--compare !--checkpoint"},
    {"redis-cli",
     "verbs=ping,info,dbsize,get,ttl,pttl,type,exists,strlen,llen,hlen,scard,zcard,xlen,scan,keys,hget,hgetall,"
     "hmget,mget,lrange,zrange,zscore,smembers,sismember,lindex,xrange,getrange,bitcount,randomkey,time,"
     "lastsave anycase stop need=scan,verb -h: -p: -a: -n: -u: -c --user= --pass= --askpass --raw --no-raw --csv --tls --insecure "
     "--cacert= --cert= --key= --sni= --scan --pattern= --count= --no-auth-warning --verbose --quoted-input "
     "--resp2 --resp3 exact"},

    // git: the global options, then one verb of its own.
    {"git", "sub -p -P -C: --namespace= --paginate --no-pager --no-replace-objects "
            "--bare --literal-pathspecs --glob-pathspecs --noglob-pathspecs --icase-pathspecs "
            "--no-optional-locks --version --help exact"},
    {"git status", "-sbvzu:: --short --branch --porcelain? --long --verbose --untracked-files? --ignored? "
                   "--ignore-submodules? --column? --no-column --ahead-behind --no-ahead-behind --renames "
                   "--no-renames --find-renames? --show-stash --null"},
    {"git log", "-pusiwMCRLSGn:: -0123456789 -L: -S: -G: -n: --oneline --max-count= --skip= --since= --after= "
                "--until= --before= --author= --committer= --grep= --all-match --invert-grep "
                "--regexp-ignore-case --all --branches? --tags? --remotes? --graph --decorate? --no-decorate "
                "--stat? --shortstat --numstat --name-only --name-status --patch --no-patch --format= "
                "--pretty? --abbrev-commit --no-abbrev-commit --abbrev? --no-merges --merges --first-parent "
                "--reverse --follow --date= --relative-date --color? --no-color --left-right --cherry-pick "
                "--cherry-mark --simplify-by-decoration --topo-order --date-order --author-date-order "
                "--summary --word-diff? --ignore-all-space --ignore-space-change --unified= --full-diff "
                "--diff-filter= --notes? --no-notes --walk-reflogs !--show-signature --boundary --ancestry-path "
                "--source --mailmap --use-mailmap --log-size --parents --children --full-history "
                "--dirstat? --find-renames? --find-copies? --no-renames --raw --minimal --patience "
                "--histogram --no-ext-diff --no-textconv --quiet --exclude= --not --glob= "
                "!--output !--ext-diff !--textconv !--output-indicator-new !--output-indicator-old "
                "!--output-indicator-context"},
    {"git diff", "-pusawbRMCBDzU: --cached --staged --stat? --shortstat --numstat --name-only --name-status "
                 "--patch --no-patch --unified= --no-color --color? --ignore-all-space --ignore-space-change "
                 "--ignore-blank-lines --ignore-space-at-eol --check --exit-code --quiet --find-renames? "
                 "--find-copies? --diff-filter= --no-index --summary --minimal --patience --histogram "
                 "--src-prefix= --dst-prefix= --no-prefix --relative? --word-diff? --color-words? --raw "
                 "--dirstat? --merge-base --no-ext-diff --no-textconv --text --full-index --binary --abbrev? "
                 "--no-renames --irreversible-delete --function-context --inter-hunk-context= "
                 "!--output !--ext-diff !--textconv !--output-indicator-new !--output-indicator-old "
                 "!--output-indicator-context"},
    {"git show", "-pusqwMCU: --oneline --stat? --shortstat --numstat --name-only --name-status --patch "
                 "--no-patch --format= --pretty? --abbrev-commit --no-abbrev-commit --unified= --color? "
                 "--no-color --word-diff? --date= --decorate? --no-decorate --quiet --raw --summary "
                 "--notes? --no-notes !--show-signature --ignore-all-space --ignore-space-change "
                 "--diff-filter= --first-parent --find-renames? --no-ext-diff --no-textconv --text "
                 "!--output !--ext-diff !--textconv !--output-indicator-new !--output-indicator-old "
                 "!--output-indicator-context"},
    {"git branch", "-arlvi --all --remotes --list --verbose --contains= --no-contains= --merged= --no-merged= "
                   "--sort= --format= --color? --no-color --show-current --points-at= --column? --no-column "
                   "--ignore-case --abbrev= --no-abbrev ops-with=l,list !--delete !--move !--copy !--force "
                   "!--set-upstream-to !--unset-upstream !--edit-description !--track !--no-track "
                   "!--create-reflog !--recurse-submodules"},
    {"git tag", "-ln:: --list --sort= --contains= --no-contains= --merged= --no-merged= --points-at= "
                "--format= --column? --no-column --ignore-case --color? ops-with=l,list !--delete !--force "
                "!--annotate !--sign !--message !--file !--edit !--cleanup !--create-reflog !--local-user"},
    {"git remote", "sub -v --verbose"},
    {"git remote show", "-n need=n"},
    {"git remote get-url", "--push --all"},
    {"git reflog", "sub"},
    {"git reflog show", "-n: -0123456789 --oneline --all --date= --format= --pretty? --abbrev-commit"},
    {"git stash", "sub!"},
    {"git stash list", "--oneline --format= --pretty? --date= --stat? -p --patch"},
    {"git stash show", "-pu --patch --stat? --name-only --name-status --include-untracked --only-untracked"},
    {"git worktree", "sub!"},
    {"git worktree list", "-v --porcelain --verbose -z"},
    {"git config", "-lz -f: --get --get-all --get-regexp --get-urlmatch --list --show-origin --show-scope "
                   "--name-only --global --system --local --worktree --file= --blob= --includes --no-includes "
                   "--type= --bool --int --path --null --default= need=l,list,get,get-all,get-regexp,get-urlmatch"},
    {"git rev-parse", "-q --verify --quiet --short? --abbrev-ref? --symbolic --symbolic-full-name "
                      "--show-toplevel --show-prefix --show-cdup --show-superproject-working-tree --git-dir "
                      "--git-common-dir --absolute-git-dir --is-inside-work-tree --is-inside-git-dir "
                      "--is-bare-repository --is-shallow-repository --all --branches? --tags? --remotes? "
                      "--since= --until= --default= --path-format= --local-env-vars --show-object-format?"},
    {"git ls-files", "-cdmoiskuvtfz -x: -X: --cached --deleted --modified --others --ignored --stage "
                     "--killed --unmerged --directory --no-empty-directory --exclude= --exclude-from= "
                     "--exclude-per-directory= --exclude-standard --error-unmatch --full-name --abbrev? "
                     "--eol --deduplicate --format= --recurse-submodules"},
    {"git ls-tree", "-rdtlz --name-only --name-status --full-name --full-tree --long --abbrev? --object-only "
                    "--format="},
    {"git cat-file", "-ptes --batch? --batch-check? --batch-all-objects --follow-symlinks "
                     "--allow-unknown-type --buffer --unordered !--textconv !--filters"},
    {"git blame", "-bcfelnpstwMC -L: --root --show-stats --porcelain --line-porcelain --incremental "
                  "--show-name --show-number --show-email --date= --abbrev= --minimal --reverse= "
                  "--first-parent --ignore-rev= --color-lines --color-by-age --progress --no-progress "
                  "!--contents !--ignore-revs-file"},
    {"git shortlog", "-sne -c --summary --numbered --email --committer --all --since= --until= --group= "
                     "--format="},
    {"git describe", "--tags --always --long --abbrev= --exact-match --all --contains --match= --exclude= "
                     "--first-parent --candidates= --debug"},
    {"git show-ref", "-sdq --head --tags --heads --branches --dereference --hash? --abbrev? --verify --quiet "
                     "--exists"},
    {"git rev-list", "-n: --count --all --max-count= --since= --until= --no-merges --merges --first-parent "
                     "--reverse --left-right --objects --branches? --tags? --remotes? --abbrev-commit "
                     "--oneline --format= --pretty? --topo-order --date-order --author= --grep= --ancestry-path"},
    {"git count-objects", "-vH --verbose --human-readable"},
    {"git grep", "-niwvlLchHIEFPqzroWpe: -A: -B: -C: -f: -m: --cached --untracked --no-index --no-exclude-standard "
                 "--exclude-standard --heading --break --line-number --column --ignore-case --word-regexp "
                 "--invert-match --files-with-matches --files-without-match --count --only-matching "
                 "--show-function --function-context --extended-regexp --fixed-strings --perl-regexp "
                 "--basic-regexp --max-depth= --and --or --not --all-match --quiet --null --text "
                 "--recurse-submodules --threads= --max-count= --full-name --context= --after-context= "
                 "--before-context= --color? --no-color !--open-files-in-pager"},
    {"git version", "--build-options"},
    {"git name-rev", "--tags --refs= --exclude= --all --name-only --no-undefined --always --annotate-stdin"},
    {"git merge-base", "-a --all --octopus --is-ancestor --independent --fork-point"},

    // docker: global options, then a verb; its groups name a verb of their own.
    {"docker", "sub -D -c: -l: --context= --log-level= --debug --tls --tlsverify "
               "--tlscacert= --tlscert= --tlskey= --version exact"},
    {"docker ps", "-aqlsn: -f: --all --quiet --latest --size --no-trunc --last= --filter= --format= exact ops=0"},
    {"docker images", "-aq -f: --all --quiet --digests --no-trunc --filter= --format= --tree exact"},
    {"docker logs", "-ftn: --follow --timestamps --details --tail= --since= --until= exact ops=1"},
    {"docker inspect", "-s -f: --size --format= --type= exact"},
    {"docker stats", "-a --all --no-stream --no-trunc --format= exact"},
    {"docker version", "-f: --format= exact ops=0"},
    {"docker info", "-f: --format= exact ops=0"},
    {"docker port", "exact"},
    {"docker top", "exact"},
    {"docker history", "-qH --quiet --human --no-trunc --format= --platform= exact ops=1"},
    {"docker diff", "exact ops=1"},
    {"docker events", "-f: --filter= --format= --since= --until= exact ops=0"},
    {"docker search", "-f: --filter= --format= --limit= --no-trunc exact"},
    {"docker image", "sub! exact"},
    {"docker image ls", "-aq -f: --all --quiet --digests --no-trunc --filter= --format= --tree exact"},
    {"docker image inspect", "-f: --format= --platform= exact"},
    {"docker image history", "-qH --quiet --human --no-trunc --format= exact ops=1"},
    {"docker container", "sub! exact"},
    {"docker container ls", "-aqlsn: -f: --all --quiet --latest --size --no-trunc --last= --filter= --format= "
                            "exact ops=0"},
    {"docker container inspect", "-s -f: --size --format= exact"},
    {"docker container logs", "-ftn: --follow --timestamps --details --tail= --since= --until= exact ops=1"},
    {"docker container port", "exact"},
    {"docker container top", "exact"},
    {"docker container stats", "-a --all --no-stream --no-trunc --format= exact"},
    {"docker container diff", "exact ops=1"},
    {"docker network", "sub! exact"},
    {"docker network ls", "-q -f: --quiet --filter= --format= --no-trunc exact ops=0"},
    {"docker network inspect", "-v -f: --verbose --format= exact"},
    {"docker volume", "sub! exact"},
    {"docker volume ls", "-q -f: --quiet --filter= --format= --cluster exact ops=0"},
    {"docker volume inspect", "-f: --format= exact"},
    {"docker system", "sub! exact"},
    {"docker system df", "-v --verbose --format= exact ops=0"},
    {"docker system info", "-f: --format= exact ops=0"},
    {"docker system events", "-f: --filter= --format= --since= --until= exact ops=0"},
    {"docker context", "sub! exact"},
    {"docker context ls", "-q --quiet --format= exact ops=0"},
    {"docker context show", "exact ops=0"},
    {"docker context inspect", "-f: --format= exact"},
    {"docker compose", "sub! -p: --project-name= --profile= "
                       "--ansi= --progress= --parallel= --compatibility exact"},
    {"docker compose ps", "-aq --all --quiet --services --format= --status= --filter= --no-trunc --orphans? exact"},
    {"docker compose config", "-q --quiet --services --volumes --images --profiles --networks --environment "
                              "--format= --hash= --no-interpolate --no-normalize --no-path-resolution "
                              "--no-consistency --resolve-image-digests --variables exact"},
    {"docker compose logs", "-ftn: --follow --timestamps --tail= --since= --until= --no-color --no-log-prefix "
                            "--index= exact"},
    {"docker compose ls", "-aq --all --quiet --format= --filter= exact ops=0"},
    {"docker compose images", "-q --quiet --format= exact"},
    {"docker compose top", "exact"},
    {"docker compose version", "--short -f: --format= exact ops=0"},

    // kubectl: global options, then a verb.
    {"kubectl", "sub -n: -s: -v: --namespace= --context= --cluster= --user= --server= "
                "--request-timeout= --insecure-skip-tls-verify --as= --as-group= --token= --certificate-authority= "
                "--client-certificate= --client-key= --tls-server-name= --v= --match-server-version exact"},
    {"kubectl get", "-Awn: -o: -l: -L: -f: -R --all-namespaces --watch --watch-only --output= --selector= "
                    "--label-columns= --field-selector= --sort-by= --show-labels --show-kind --no-headers "
                    "--chunk-size= --ignore-not-found --filename= --recursive --raw= --template= "
                    "--output-watch-events --subresource= --server-print --namespace= exact"},
    {"kubectl describe", "-An: -l: -f: -R --all-namespaces --selector= --show-events= --filename= "
                         "--recursive --chunk-size= --namespace= exact"},
    {"kubectl logs", "-fpn: -c: -l: --follow --previous --container= --tail= --since= --since-time= --timestamps "
                     "--all-containers --selector= --prefix --max-log-requests= --limit-bytes= "
                     "--ignore-errors --pod-running-timeout= --namespace= exact"},
    {"kubectl top", "sub!"},
    {"kubectl top pod", "-An: -l: --all-namespaces --containers --selector= --sort-by= --no-headers "
                        "--use-protocol-buffers --sum --namespace= exact"},
    {"kubectl top pods", "-An: -l: --all-namespaces --containers --selector= --sort-by= --no-headers "
                         "--use-protocol-buffers --sum --namespace= exact"},
    {"kubectl top node", "-l: --selector= --sort-by= --no-headers --use-protocol-buffers --show-capacity exact"},
    {"kubectl top nodes", "-l: --selector= --sort-by= --no-headers --use-protocol-buffers --show-capacity exact"},
    {"kubectl version", "-o: --client --output= exact ops=0"},
    {"kubectl cluster-info", "exact ops=0"},
    {"kubectl api-resources", "-o: --namespaced= --api-group= --verbs= --output= --no-headers --sort-by= exact "
                              "ops=0"},
    {"kubectl api-versions", "exact ops=0"},
    {"kubectl explain", "--recursive --api-version= --output= exact"},
    {"kubectl events", "-An: -w --all-namespaces --for= --types= --watch --output= -o: --no-headers "
                       "--namespace= exact"},
    {"kubectl config", "sub! exact"},
    {"kubectl config view", "-o: --output= --minify --flatten --raw --template= exact ops=0"},
    {"kubectl config get-contexts", "-o: --output= --no-headers exact"},
    {"kubectl config current-context", "exact ops=0"},
    {"kubectl auth", "sub! exact"},
    {"kubectl auth can-i", "-An: --all-namespaces --list --quiet --no-headers --subresource= --namespace= exact"},
};

// Reads one spec text into a rule; a malformed item is a fault of this file
// and leaves the rule taking nothing but `--version`.
ProgramRule read_spec(const Spec& spec) {
  // A rule starts at its defaults, and the items below change it from there, so whatever a row
  // leaves out keeps the default. This matters for operands: without ops= no count is set here. A
  // program for which one more operand turns reading into writing needs the number. uniq and xxd
  // take their second operand as the file to write, and both rows say ops=1; hostname sets the
  // name it is given, so its row says ops=0.
  ProgramRule r;
  // The name is taken over before anything is parsed. A row with a mistake in its text is thus
  // still found under its name and answers with the VersionOnly form, instead of looking like a
  // program that has no row.
  r.name = spec.name;
  // Cuts a comma list into views and appends them to `out`. The names carry no dashes, and short
  // and long options stand side by side: l,list,s,getsz from the fdisk row becomes the four
  // entries l, list, s and getsz. Nothing is cleared first, so a second list of the same kind in
  // one row would extend the first. No name is checked against the options of the row, which means
  // a misspelt entry stays in the list unnoticed.
  auto list = [](std::string_view v, std::vector<std::string_view>& out) {
    // An empty value adds nothing. A comma at the very end leaves an empty rest, and the loop
    // stops without adding an empty name. A comma at the start or two in a row would add one, so
    // lists have to be written without gaps.
    while (!v.empty()) {
      auto comma = v.find(',');
      // Without another comma `comma` is npos, and substr then yields everything that is left. The
      // last name needs no handling of its own.
      out.push_back(v.substr(0, comma));
      // This has to come before the step below. npos is the largest value of its type, so npos + 1
      // wraps round to 0; nothing would be removed, and the last name would be appended again and
      // again until memory ran out.
      if (comma == std::string_view::npos) break;
      // Steps over the name and its comma. For t,list the comma is at 1: t is appended, two
      // characters go, and list is left for the next round.
      v.remove_prefix(comma + 1);
    }
  };
  // The loop eats this view from the front. The row is left as it was, and the items cut off below
  // still point into its literal.
  std::string_view text = spec.text;
  // Each round takes one item off the front, so the loop ends when the text is used up. The row of
  // pwd, "-LP --logical --physical ops=0", takes four rounds: two short letters, two long names
  // without a value, and an operand count of 0.
  while (!text.empty()) {
    // Only the blank separates items. A value can therefore hold no blank itself, and a tab or
    // line break would become part of the item next to it: ops=0 with a tab behind it is six
    // characters long, fails the length test for ops= and spoils the rule.
    auto blank = text.find(' ');
    // In the text of pwd the first blank is at 3, so the item is -LP and the rest begins at 4.
    // With no blank left, npos makes the item the whole remaining text.
    std::string_view item = text.substr(0, blank);
    // The text moves on before the item is looked at, because the skip of an empty item goes
    // straight to the next round and would otherwise meet the same blank for ever. The case of
    // npos is handled apart for the reason given in the list cutter: adding 1 would give 0 and
    // start the text over.
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    // Two blanks in a row, easily left at the seam of two literals, give an empty item. Skipping
    // it keeps them harmless; without this test the item would fall through to the last branch and
    // mark the rule as malformed.
    if (item.empty()) continue;
    // Bare words are compared whole, so version here is not the option --version. Several exist
    // for habits of certain programs: less takes a word with a leading + as a command to run at
    // its start (no+), sysctl sets a value given as key=value (noeq), nm and readelf read further
    // options from @file (no@), tar takes its letters without a dash (oldstyle), and redis
    // commands ignore case (anycase). docker and kubectl do not complete shortened long options,
    // hence exact, whereas programs built on getopt_long do.
    if (item == "version") r.form = ProgramForm::VersionOnly;
    else if (item == "exact") r.abbreviations = false;
    else if (item == "stop") r.stop_at_operand = true;
    else if (item == "oldstyle") r.old_style = true;
    else if (item == "anycase") r.verbs_any_case = true;
    else if (item == "+ops") r.plus_operands = true;
    else if (item == "no+") r.no_plus_operands = true;
    else if (item == "litops") r.literal_operands = true;
    else if (item == "noeq") r.no_equals_operands = true;
    else if (item == "no@") r.no_at_operands = true;
    else if (item == "files") r.file_operands = true;
    else if (item == "sub") r.verb = VerbKind::Optional;
    else if (item == "sub!") r.verb = VerbKind::Required;
    else if (item.starts_with("ops=") && item.size() == 5 && item[4] >= '0' && item[4] <= '9')
      r.max_operands = item[4] - '0';
    else if (item.starts_with("verbs=")) {
      // The three kinds of verb exclude one another, and the last one named stands. verbs= keeps
      // the permitted verbs in the rule itself, and they share its options. sub and sub! are used
      // where verbs have rows of their own, as in git log. The difference is what the bare command
      // does: `git remote` lists the remotes, so its row says sub, while `git stash` alone puts
      // changes away, so its row says sub! and requires a verb.
      r.verb = VerbKind::Listed;
      // The number is the length of the prefix, = included: 6 here, 5 for need=, 9 for need-ops=
      // and ops-with=. A renamed prefix needs its number changed too, or the first name loses a
      // letter or gains a sign. The lists below exist since some programs read only in one mode.
      // gzip given a file replaces it unless told -c, -l or -t, hence need-ops=; `git branch x`
      // creates a branch unless --list is given, hence ops-with=.
      list(item.substr(6), r.verbs);
    } else if (item.starts_with("need=")) list(item.substr(5), r.need);
    else if (item.starts_with("need-ops=")) list(item.substr(9), r.need_with_operands);
    else if (item.starts_with("ops-with=")) list(item.substr(9), r.operands_with);
    else if (item.starts_with("form=")) {
      // What follows the five characters of form= is one word. An empty word matches no name in
      // the chain below and ends like an unknown one.
      std::string_view f = item.substr(5);
      // A form is for a program whose words are more than options and operands, such as the script
      // of sed, the expression of find or the command that env and xargs start. Other items of the
      // row are still read, so "form=xxd ops=1" sets both. The names are compared in turn, and one
      // that is not in the chain ends as VersionOnly. A new form thus needs a line here as well as
      // its enumerator, or rows that use it fall back to that answer.
      r.form = f == "sed"          ? ProgramForm::Sed
               : f == "find"       ? ProgramForm::Find
               : f == "ip"         ? ProgramForm::Ip
               : f == "env"        ? ProgramForm::Env
               : f == "service"    ? ProgramForm::Service
               : f == "xxd"        ? ProgramForm::Xxd
               : f == "test"       ? ProgramForm::Test
               : f == "printf"     ? ProgramForm::Printf
               : f == "awk"        ? ProgramForm::Awk
               : f == "curl"       ? ProgramForm::Curl
               : f == "wget"       ? ProgramForm::Wget
               : f == "compressor" ? ProgramForm::Compressor
               : f == "tar"        ? ProgramForm::Tar
               : f == "openssl"    ? ProgramForm::Openssl
               : f == "mysql"      ? ProgramForm::Mysql
               : f == "watch"      ? ProgramForm::Watch
               : f == "xargs"      ? ProgramForm::Xargs
               : f == "command"    ? ProgramForm::Command
               : f == "echo"       ? ProgramForm::Echo
                                   : ProgramForm::VersionOnly;
      // No word in the chain stands for VersionOnly, so finding it here means that the word was
      // not recognised. A row that wants this form says version, which is no mistake and does not
      // pass through here. The old value is kept by the "or": a fault noted earlier in the row is
      // not wiped out by a form that is spelt correctly.
      r.malformed = r.malformed || r.form == ProgramForm::VersionOnly;
    } else if (item.starts_with("!--")) {
      // Tested ahead of the shorter "!-", which would match this item too and throw it away. The
      // entry is kept with its last member false, so the name is present but refused. In the row
      // of git log both --oneline and !--output begin with --o; with the second one absent, --o
      // would seem to have a single meaning. Everything after the three characters is the name, so
      // a refused option is written without = or ?, which would become part of it.
      r.longs.push_back({item.substr(3), OptionArg::None, false});
    } else if (item.starts_with("!-")) {
      // A short option that is never read-only is simply not listed.
    } else if (item.starts_with("--")) {
      // Long options are tested before short ones, since an item with two dashes also starts with
      // one and would be read there letter by letter. The view loses its two dashes here, and
      // names are stored without them, like the entries of the need lists.
      std::string_view name = item.substr(2);
      // Without a suffix the option takes no value, as --all in the row of ls. The suffix belongs
      // to the notation of the table and tells how the program reads the word: an option that
      // needs a value may take it from the next word, and a wrong suffix here would shift the
      // reading of what follows.
      OptionArg arg = OptionArg::None;
      // A final = stands for a value that must be there, as in --max-count=, which programs accept
      // as --max-count=5 and commonly also as --max-count 5.
      if (name.ends_with('=')) arg = OptionArg::Required;
      // A final ? stands for a value that may be left out, as in --color?. With getopt_long such a
      // value has to be joined by =, so in `--color auto` the word auto is an operand. The name
      // has one last character, so the two tests cannot both hold.
      if (name.ends_with('?')) arg = OptionArg::Optional;
      // The sign goes only if one was found. A name without a suffix would otherwise lose its last
      // letter and --all would be stored as al. When a sign was found the view has at least one
      // character, so it can be shortened.
      if (arg != OptionArg::None) name.remove_suffix(1);
      // Stored as permitted. For --max-count= the entry is max-count, Required, true. Names are
      // not compared with those already in the list, so a name written twice gives two entries,
      // and one that is both listed and refused gives one of each kind, in the order of the text.
      r.longs.push_back({name, arg, true});
    } else if (item.starts_with("-")) {
      // Starts at 1 to pass the dash, then takes one letter at a time with the colons behind it.
      // The item -lb:u::s from the fdisk row gives four options: l and s without a value, b with a
      // required one, u with an optional one. A lone dash gives none. Digits and signs are letters
      // like the others here, so -0123456789 lists ten options, which is how the row of head
      // permits `head -20`.
      for (std::size_t i = 1; i < item.size(); ++i) {
        // Plain char may be signed, and then a byte above 127 is negative: 0xC3 would be -61 and
        // index in front of the first entry. After the cast it is 195, which the test below can
        // catch.
        auto c = static_cast<unsigned char>(item[i]);
        // A colon describes the letter before it, which has already looked ahead and read it. It
        // is passed over here, so a colon cannot be listed as an option itself, and a third one in
        // a row has no effect.
        if (c == ':') continue;
        // Short options are looked up by their character code, and the codes up to 127 are the
        // ones used as an index. A typographic dash or an accented letter pasted into the table
        // arrives as bytes above that.
        if (c >= 128) {
          // One such byte spoils the whole row and not just this letter. It is a slip in the text,
          // so what the rest of the row means is in doubt as well.
          r.malformed = true;
          // Goes on with the next letter, since the byte must not reach the assignment at the end
          // of the loop. What is still read makes no difference to the form, which is replaced
          // once the text has ended.
          continue;
        }
        // The default for a letter with no colon behind it. It is set anew for each letter, so the
        // colon of b in -lb:u::s does not carry over to the s at the end.
        OptionArg arg = OptionArg::None;
        // The length is tested before the character, since the last letter of an item has nothing
        // behind it. In -lb:u::s the b at 2 sees a colon at 3, and the s at 7 is the last
        // character, where i + 1 equals the size of 8 and the lookup is not made.
        if (i + 1 < item.size() && item[i + 1] == ':') {
          // One colon makes the value required, two make it optional, as in the notation of
          // getopt. For u at 4 there are colons at 5 and 6, giving Optional; for b the character
          // at 4 is u, giving Required. If the item ends after the first colon, as -w: does, the
          // length test fails and the answer is Required too. With getopt a required value may be
          // the next word, an optional one has to be attached.
          arg = i + 2 < item.size() && item[i + 2] == ':' ? OptionArg::Optional : OptionArg::Required;
        }
        // A plain assignment, so a letter listed twice keeps its last meaning. The row of top
        // relies on this: -bcEeHiOsS1hv first lists E and e without a value, and the later -E: and
        // -e: turn both into options that need one. Moving the joined letters behind those items
        // would undo that, and the word after -E would then count as an operand. In the row of git
        // log, n goes from optional to required in the same way.
        r.shorts[c] = arg;
      }
    } else {
      // Reached by whatever no branch knows: a misspelt bare word, an unknown prefix, or ops= with
      // anything but a single digit, so ops=10 ends here. The mistake is noted and the loop goes
      // on. A misspelt option does not come here, because an item with a leading dash is taken as
      // an option whatever its name is; such slips show only when the option is used.
      r.malformed = true;
    }
  }
  // Settled after the loop, because an item further on could set the form again: with a misspelt
  // word first and form=sed behind it, the form would be Sed by now. Only the form is replaced;
  // options and lists read so far stay in the rule, and malformed stays set, so a faulty row can
  // be told from one that says version on purpose. A mistake in a row thus narrows what its
  // program may do and does not widen it.
  if (r.malformed) r.form = ProgramForm::VersionOnly;
  // The rule owns its vectors, while the names in them are views into the literals of the table.
  // It can be moved or copied freely, and the names do not depend on the row having been read from
  // any particular place.
  return r;
}

// The parsed rules and an index over them. The index holds pointers into `rules`, so the two
// belong together: adding a rule later could move the vector's elements, and a copy of this struct
// would have an index that points into the one it was copied from. Neither happens, because the
// single instance is const and handed out by reference.
struct Table {
  // One rule per row, in the order of kSpecs, malformed ones included. This vector owns them, and
  // the pointers that the two functions at the end give out lead here.
  std::vector<ProgramRule> rules;
  // From the full name to its rule. Names of several words are single keys, so git and git log are
  // found independently and the one says nothing about whether the other exists.
  std::unordered_map<std::string_view, const ProgramRule*> by_name;
};

// Gives the one table, built when it is first asked for. The language makes sure that a local
// static is set up once even if several threads arrive together, the others waiting for it. After
// that the table is const, so reading it from many threads needs no lock. Being built on demand,
// it is also ready for a caller that runs while other globals are still being set up.
const Table& table() {
  // The lambda is called on the spot, which allows several steps in the initialiser and still
  // leaves the result const. On later calls the initialiser is passed over and nothing is parsed
  // again.
  static const Table t = [] {
    Table out;
    // The number of rows is known, so room is made once and the rules are not moved about while
    // the vector grows. std::size counts the array itself, and a new row needs no number adjusted.
    out.rules.reserve(std::size(kSpecs));
    // Parses one row after another. A faulty row does not stop the build and throws nothing; it
    // yields a rule with malformed set, and the rows after it are read as usual.
    for (const auto& s : kSpecs) out.rules.push_back(read_spec(s));
    // A second loop on purpose: an address taken while rules are still being added would dangle if
    // the vector had to grow. Now the vector is complete and its elements stay where they are.
    // emplace does not replace an entry, so with two rows of the same name the first one is found,
    // while the second stays in `rules` without a way to reach it by name.
    for (const auto& r : out.rules) out.by_name.emplace(r.name, &r);
    // The result is either built in place or moved. Moving a vector hands over its storage and
    // leaves the elements at their addresses, so the pointers in the index still lead to the right
    // rules. A copy at this point would leave them pointing at rules that are destroyed with
    // `out`.
    return out;
  }();
  // By reference, so callers share the one table and its addresses. The object lasts until the
  // statics are destroyed at the end of the process.
  return t;
}

}  // namespace

// Finds the rule for a full name, such as df or docker image ls. A null result means that the
// table has no such row, which differs from a row that permits nothing but the version: that one
// comes back as a rule of form VersionOnly. The name has to be bare, since a directory in front,
// as in /bin/ls, or a second blank between words makes it another key. The caller must not delete
// the pointer, which stays valid as long as the table does.
const ProgramRule* guard_program_rule(std::string_view name) {
  // The first call pays for parsing the whole table; later ones get the finished one.
  const auto& t = table();
  // Looked up with find on a const map, so a name that is missing is not added. The key is a view,
  // and the search makes no copy of the name.
  auto it = t.by_name.find(name);
  // The end iterator must not be read, so the miss is turned into a null pointer here and callers
  // have one value to test for.
  return it == t.by_name.end() ? nullptr : it->second;
}

// Lists the rules for callers that go through the table as a whole, for instance to look for rules
// with malformed set. Unlike the lookup by name, this reaches each row, even one whose name is
// already taken by an earlier row. The order is that of kSpecs.
std::vector<const ProgramRule*> guard_program_rules() {
  // A fresh vector for each call, which the caller may sort or shorten without touching the table.
  // It holds pointers, and the rules themselves are not copied.
  std::vector<const ProgramRule*> out;
  // `r` has to be a reference: with a copy, the address would be that of the loop variable, and
  // the pointers would dangle after the loop. As it is, they are the same addresses that the
  // lookup by name returns, so the two can be compared.
  for (const auto& r : table().rules) out.push_back(&r);
  return out;
}

}  // namespace pelorix::ai
