/*
 * Supplies the program's complete usage text as one constant string, from the synopsis to the exit
 * statuses. Nothing in it is computed: option names, defaults, ranges and severity mappings are
 * typed out by hand, so the compiler cannot notice when they drift from the code that parses
 * options or applies a convention. A change there needs the matching edit here. For example,
 * NagiosStateSeverity in conventions.cc maps UNREACHABLE to a warning and MonitSeverity turns an
 * event outside its success table into an error, and the --nagios and --monit entries repeat both
 * facts in words.
 */
#include "inputs/options.h"

namespace alertmail_send {

// Hands out a pointer to a string literal, which has static storage: it stays valid until the
// program ends, the caller must not free or modify it, and calling this at any point, even before
// options are parsed, needs no set-up and cannot fail. The text holds bare percent signs, as in
// %severity% and "97% full", so it has to be written out as data (fputs, or printf with "%s");
// passed as a printf format itself, those would be read as conversions.
const char* HelpText() {
  // A raw literal, so quotes, line breaks and backslashes appear as typed; in an ordinary literal
  // \x00 would become a NUL that cuts the text short. The first ) directly followed by a double
  // quote ends it, so that pair cannot occur in the text unless a delimiter is added to R"(. The
  // text begins right after the parenthesis to avoid an empty first line, and the closing one
  // stands on its own line so that the output ends in a line break. Descriptions start after 24
  // characters: "--queue-lifetime TIME" (2 blanks + 21) just fits, while "--password-command CMD"
  // (2 + 22) needs its own line.
  return R"(Usage: alertmail-send [OPTION]... (--server HOST | --capture DIR) --to ADDRESS [--] [ADDRESS]...
       alertmail-send -s SUBJECT [OPTION]... ADDRESS...  < TEXT
       alertmail-send (--monit | --nagios | --zabbix SENDTO SUBJECT MESSAGE) [OPTION]...
       alertmail-send (--flush [--now] | --list-queue [--json] | --check-queue) [--queue DIR] [OPTION]...
       alertmail-send (--delete | --hold | --release | --retry | --reroute) (ID... | all) [--queue DIR]
Mails one alert through the alertmail library, as a management agent would.
Options take their value as the next argument or after "=" (--port=2525);
short flags combine (-vh); "--" ends the options. Arguments that are no
options are recipients, as for sendmail (after --delete and the like, more
ids). An empty value clears what the configuration gives for an option
(--server=, --queue=): its default again.

Delivery:
  --server HOST         SMTP server, a host name or dotted IPv4 address
                          --server mail.example.com
  --port N              server port, 1-65535 (default: the smtp service, 25)
                          --port 2525
  --from ADDRESS        envelope sender and From address, a bare address (the
                        name shown in From is --product). Default: none, the
                        library derives one. When the server refuses a sender
                        the library tries again with the one it derives from
                        the account and the domain, then with SYSTEM@SYSTEM
                        (three attempts in all)   --from monitor@example.com
  --to LIST             recipients, separated by "," or ";"; repeatable. Blanks
                        and empty entries are dropped and "Name <address>"
                        gives the address; the mail's To shows the addresses
                          --to ops@example.com --to "Oncall <oncall@example.com>"
  --subject TEMPLATE    subject template with %tokens%: %severity%
                        %product_name% %product_oid% %description% %user%
                        %date% %time% %alert_number%, and %host_dns% %host_ip%:
                        the name and address of the machine that sends the mail
                        (not --computer, which no token gives)
                        (default: "N: PRODUCT reports a SEVERITY alert on COMPUTER")
                          --subject "%severity% from %product_name%: %description%"
  -s, --mail-subject SUBJECT
                        as mail is called: the subject (a template, as
                        --subject), and the description read from standard
                        input unless one is given; recipients as arguments
                          df -h | alertmail-send -s "db01: disk" ops@example.com
                          --mail-subject "Backup failed"

The connection to the server (the program's relay makes it; the library
speaks plain SMTP to the relay on 127.0.0.1):
  --tls MODE            auto (default): STARTTLS when the server offers it and
                        always with --user, implicit TLS on port 465; starttls;
                        implicit (TLS from the first byte); none. The server's
                        certificate is checked against the system's CAs and
                        the server name   --tls starttls
  --tls-ca FILE         trust the CA certificates in FILE (PEM) as well, e.g.
                        a local relay's self-signed one
                          --tls-ca /etc/ssl/certs/ssl-cert-snakeoil.pem
  --tls-no-verify       do not check the certificate (encrypted, but anyone
                        on the way can pose as the server); warns on every run
  --user NAME           log in as NAME (AUTH, only once TLS is up); the secret
                        comes from --password-file, --password-command or the
                        environment variable ALERTMAIL_PASSWORD, never from
                        the command line   --user monitor@example.com
  --password-file FILE  the secret is FILE's first line; FILE must not be
                        readable by group or others
                          --password-file /etc/alertmail/password
  --password-command CMD
                        the secret is the first line CMD prints (run by
                        /bin/sh; a password manager, a token helper)
                          --password-command "pass show mail/monitor"
  --auth MECH           auto (default: PLAIN, else LOGIN, else XOAUTH2, as the
                        server offers), plain, login, or xoauth2 (the secret
                        is an OAuth 2 bearer token)   --auth login
  --helo NAME           the name given in EHLO (default: this machine's fully
                        qualified name)   --helo monitor.example.com

The alert:
  --alert-number N      alert number, 0-4294967295 (default 0)   --alert-number 1042
  --time TIME           when it happened (default: now): seconds since 1970,
                        or an ISO-8601 date and time, local unless a zone is
                        given   --time 1735689600   --time 2025-01-01T00:00:00Z
                          --time "2025-01-01 09:30"   --time 2025-01-01T09:30+01:00
  --computer NAME       computer the alert concerns   --computer db01
  --account NAME        user account it concerns (the %user% token)
                          --account backup
  --description TEXT    the alert's description; the body shows it instead of
                        the trap number and parameters; "-" reads it from
                        standard input   --description "Disk /var is 97% full"
                          df -h /var | alertmail-send --description - ...
  --description-file FILE
                        read the description from FILE (at most 1 MiB, longer
                        text is cut and says so; the final line break dropped,
                        a NUL byte written as \x00)
                          --description-file /var/tmp/check-output.txt

The product and trap (any of these gives the alert a trap record):
  --product NAME        reporting product, the name shown in From (default:
                        the library's)   --product "Disk Monitor"
  --product-oid OID     reporting product's OID   --product-oid 1.3.6.1.4.1.8072.3.2.10
  --severity S          0-65535 or informational (1), warning (2), error (3),
                        fatal-error (4), security (5); default informational
                          --severity warning
  --trap N              trap number, 0-65535   --trap 6
  --param TEXT          a trap parameter; repeatable, in order. The library
                        cuts a parameter's line at 1999 bytes (a warning says
                        so)   --param "ifIndex = 3" --param "ifDescr = eth0"
  --attach FILE         file to attach (one)   --attach /var/log/disk-report.txt

Input from an SNMP trap daemon:
  --snmptrapd           read one notification from standard input in the form
                        snmptrapd gives a traphandle program: the host name,
                        the transport address, then "OID value" bindings (a
                        quoted value may span lines; hex that is UTF-8 text is
                        shown as text). The host becomes the computer, every
                        binding a parameter ("OID = value", on one line),
                        snmpTrapOID.0 the trap number and product OID; options
                        given as well win.
                          traphandle default /usr/bin/alertmail-send --snmptrapd
                            --server localhost --to ops@example.com --severity error

Monitoring systems (what they pass becomes the computer, severity,
description, subject and time; options given as well win, and the
monitoring system's values win over the configuration files). A variable
that is needed and missing or empty is exit status 2, naming it:
  --monit               Monit's exec action: MONIT_HOST the computer,
                        MONIT_DESCRIPTION the description, MONIT_EVENT the
                        severity (an event of success informational, any other
                        an error), "monit alert -- EVENT SERVICE" the subject,
                        MONIT_DATE the time
                          if does not exist then exec
                            "/usr/bin/alertmail-send --monit --to ops@example.com"
  --nagios              a Nagios 4 or Icinga notification command, with
                        environment macros (enable_environment_macros=1):
                        NAGIOS_HOSTNAME the computer; the service's state
                        (NAGIOS_SERVICESTATE, when NAGIOS_SERVICEDESC is set)
                        or the host's the severity: CRITICAL and DOWN error,
                        WARNING, UNKNOWN and UNREACHABLE warning, OK, UP and
                        a RECOVERY informational; the output the description;
                        NAGIOS_CONTACTEMAIL the recipients unless --to is given
                          command_line /usr/bin/alertmail-send --nagios
  --zabbix              a Zabbix script media type: the arguments are
                        {ALERT.SENDTO} (the recipients unless --to is given),
                        {ALERT.SUBJECT} and {ALERT.MESSAGE} (the description)
                          alertmail-send --zabbix ops@example.com "Problem: disk" "Free: 2%"

The queue (deliver in the background, try again later):
  --queue DIR           do not wait for the server: the library mails the
                        alert to a sink of the program's own, the mail and its
                        envelope are stored in DIR (0700, files 0600), the
                        result is "queued" at once, and a detached process
                        delivers it; failures are tried again 1 minute later,
                        doubling to 1 hour (run --flush every minute: the
                        package's timer or cron line does)
                          --queue /var/spool/alertmail
  --flush               deliver what is due in the queue (--queue DIR or
                        "queue" in the configuration), oldest first, then exit;
                        held messages are never sent   alertmail-send --flush
  --now                 with --flush: every waiting message now, its back-off
                        ignored (as postqueue -f)   alertmail-send --flush --now
  --list-queue          show the queue, as mailq does: age, attempts, state
                        (next try, held, in progress, failed), route,
                        recipients, decoded subject, last error
  --json                with --list-queue: one JSON object a line per message,
                        its queue id under "id"   --list-queue --json
  --delete ID|all       delete messages, waiting or failed (postsuper -d);
                        more ids may follow   --delete 1798092177.659517.26772.0
  --hold ID|all         hold waiting messages: never sent until released
                          --hold all
  --release ID|all      release held messages   --release all
  --retry ID|all        put failed messages back into the queue, due now
                          --retry 1798092177.659517.26772.0
  --reroute ID|all      send waiting messages the way this run's --server,
                        --port, --tls, --helo and --user (or the configuration)
                        say, due now   --reroute all --server smtp2.example.com
                        An unknown id, or one in the wrong state (holding a
                        failed message), is exit status 2 and nothing changes;
                        a message being delivered is refused as busy (exit 1)
  --check-queue         one line in the monitoring-plugin format, exit 0 OK,
                        1 WARNING, 2 CRITICAL, 3 UNKNOWN:
                        ALERTMAIL QUEUE OK - 0 waiting, 0 failed | waiting=0;10;100 failed=0 oldest=0s
  --warning-waiting RANGE, --critical-waiting RANGE
                        thresholds for the waiting messages (default 10 and
                        100): 10 (above 10), 10: (below 10), ~:10, 10:20
                        (outside), @10:20 (inside)   --warning-waiting 5
  --warning-failed RANGE, --critical-failed RANGE
                        the same for failed messages   --critical-failed 0
  --warning-oldest RANGE, --critical-oldest RANGE
                        the same for the oldest waiting message's age (s, m,
                        h, d)   --warning-oldest 1h --critical-oldest 1d
  --metrics FILE        every flush writes the queue's figures there in the
                        Prometheus text format (for node_exporter's textfile
                        collector), atomically
                          --metrics /var/lib/prometheus/node-exporter/alertmail.prom
  --queue-connections N at most N connections to the server at once, 1-32
                        (default 1)   --queue-connections 2
  --queue-lifetime TIME how long a message may wait before it is given up
                        (moved to DIR/failed/): seconds, or numbers with a
                        unit s, m, h, d (default 5d)   --queue-lifetime 1d12h
  --log TARGET          where each alert's outcome is logged, one line each
                        (queued, delivered, deferred, given up, not delivered):
                        syslog (facility mail), stderr, or a FILE (appended,
                        0600). Default: syslog when standard error is no
                        terminal, as under a trap daemon, else stderr
                          --log /var/log/alertmail-send.log

The program:
  --capture DIR         deliver to a mail sink of the program's own on
                        127.0.0.1 instead of a server, write the mail to DIR
                        (one .eml file per alert) and show it decoded
                          --capture ./mail
  -v, --verbose         show the SMTP conversation on standard error ("> "
                        sent by the library, "< " the server's replies, long
                        base64 shortened), and the relay's own with the server
                        ("relay> ", "relay< ", secrets as ****)   --verbose
  --direct              let the library connect to the server itself instead
                        of through the program's loopback relay; the failure
                        line then cannot tell why, and --tls, --user, --helo
                        and the like are refused   --direct
  --dry-run             show the alert the library would get; send nothing
  --config FILE         read the settings from FILE alone instead of
                        /etc/alertmail/alertmail-send.conf and then
                        $XDG_CONFIG_HOME/alertmail/alertmail-send.conf
                        ("key = value" lines, a key per long option: server,
                        port, tls, tls-ca, user, password-file,
                        password-command, auth, helo, from, to, subject,
                        product, severity, queue, queue-connections,
                        queue-lifetime, log, metrics); the command line wins;
                        /dev/null has no settings
                          --config /etc/alertmail/traps.conf
  --no-config           read no configuration file   --no-config
  --library PATH        the libalertmail shared library to load (default:
                        $ALERTMAIL_LIBRARY, else next to the program, else
                        ../lib beside it, else the system's library path)
                          --library /opt/alertmail/lib/libalertmail.so.4
  -V, --version         show the version text the library registers with
  -h, --help            show this help

Control characters in what the program shows (arguments, the mail, the
server's replies) are written as \xHH.
Exit status: 0 delivered (or queued); 1 refused for good (a 5xx to the
message, or to one of the recipients while the others got it) or any other
failure; 2 invalid arguments; 75 a temporary failure without a queue (no
connection, a time-out, a 4xx): try again later, as with sendmail and msmtp.
)";
}

}  // namespace alertmail_send
