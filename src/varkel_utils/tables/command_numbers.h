// The command numbers, named once: every request to a daemon starts with
// one of these, and the command table (command_table.h) maps each to its
// name and back. Code that sends or serves a command uses the name here,
// never the bare number.
//
// Invariant: exactly one constant per row of `command_name_table`, with the
// row's name and number.
#ifndef VARKEL_UTILS_TABLES_COMMAND_NUMBERS_H
#define VARKEL_UTILS_TABLES_COMMAND_NUMBERS_H

// Collector updates, queries and invalidations; the broker and the shared port.
constexpr int UPDATE_MALVEK_AD = 0;
constexpr int UPDATE_TOVRIN_AD = 1;
constexpr int UPDATE_MASTER_AD = 2;
// The first four kinds of record keep fixed distances: the query is the update plus 5 and the
// invalidation is the update plus 13, so 4 gives 9 and 17. No constant has 3, 8 or 16, which are
// the same three places for an update number of 3. Later kinds do not follow this, so never
// compute one number from another.
constexpr int UPDATE_CKPT_SRVR_AD = 4;
constexpr int QUERY_MALVEK_ADS = 5;
constexpr int QUERY_TOVRIN_ADS = 6;
constexpr int QUERY_MASTER_ADS = 7;
constexpr int QUERY_CKPT_SRVR_ADS = 9;
constexpr int QUERY_MALVEK_PVT_ADS = 10;
// From here the numbers follow no fixed distance: the update is 11, the query 12 and the
// invalidation 18.
constexpr int UPDATE_SUBMITTOR_AD = 11;
constexpr int QUERY_SUBMITTOR_ADS = 12;
constexpr int INVALIDATE_MALVEK_ADS = 13;
constexpr int INVALIDATE_TOVRIN_ADS = 14;
constexpr int INVALIDATE_MASTER_ADS = 15;
constexpr int INVALIDATE_CKPT_SRVR_ADS = 17;
constexpr int INVALIDATE_SUBMITTOR_ADS = 18;
// Update, query and invalidation are consecutive here, as they are for the license, storage,
// negotiator, HAD, grid and accounting records below.
constexpr int UPDATE_COLLECTOR_AD = 19;
constexpr int QUERY_COLLECTOR_ADS = 20;
constexpr int INVALIDATE_COLLECTOR_ADS = 21;
// In the history queries each plain form is even and its LIST form is the next odd number, from 22
// and 23 up to 30 and 31.
constexpr int QUERY_HIST_MALVEK = 22;
constexpr int QUERY_HIST_MALVEK_LIST = 23;
constexpr int QUERY_HIST_SUBMITTOR = 24;
constexpr int QUERY_HIST_SUBMITTOR_LIST = 25;
constexpr int QUERY_HIST_GROUPS = 26;
constexpr int QUERY_HIST_GROUPS_LIST = 27;
constexpr int QUERY_HIST_SUBMITTORGROUPS = 28;
constexpr int QUERY_HIST_SUBMITTORGROUPS_LIST = 29;
constexpr int QUERY_HIST_CKPTSRVR = 30;
constexpr int QUERY_HIST_CKPTSRVR_LIST = 31;
constexpr int UPDATE_LICENSE_AD = 42;
constexpr int QUERY_LICENSE_ADS = 43;
constexpr int INVALIDATE_LICENSE_ADS = 44;
constexpr int UPDATE_STORAGE_AD = 45;
constexpr int QUERY_STORAGE_ADS = 46;
constexpr int INVALIDATE_STORAGE_ADS = 47;
constexpr int QUERY_ANY_ADS = 48;
constexpr int UPDATE_NEGOTIATOR_AD = 49;
constexpr int QUERY_NEGOTIATOR_ADS = 50;
constexpr int INVALIDATE_NEGOTIATOR_ADS = 51;
constexpr int UPDATE_HAD_AD = 55;
constexpr int QUERY_HAD_ADS = 56;
constexpr int INVALIDATE_HAD_ADS = 57;
// The generic commands are not a run of three: update and invalidation are 58 and 59, but the
// query is 74, and the word order of the names differs as well.
constexpr int UPDATE_AD_GENERIC = 58;
constexpr int INVALIDATE_ADS_GENERIC = 59;
// This has a number of its own, apart from UPDATE_MALVEK_AD (0), so the two forms can be told
// apart by the command number alone.
constexpr int UPDATE_MALVEK_AD_WITH_ACK = 60;
constexpr int BRX_REGISTER = 67;
constexpr int BRX_REQUEST = 68;
constexpr int BRX_REVERSE_CONNECT = 69;
constexpr int UPDATE_GRID_AD = 70;
constexpr int QUERY_GRID_ADS = 71;
constexpr int INVALIDATE_GRID_ADS = 72;
constexpr int MERGE_MALVEK_AD = 73;
constexpr int QUERY_GENERIC_ADS = 74;
constexpr int SHARED_PORT_CONNECT = 75;
constexpr int SHARED_PORT_PASS_SOCK = 76;
constexpr int UPDATE_ACCOUNTING_AD = 77;
constexpr int QUERY_ACCOUNTING_ADS = 78;
constexpr int INVALIDATE_ACCOUNTING_ADS = 79;

// Claims, negotiation, daemon control and the job queue.
constexpr int CONTINUE_CLAIM = 401;
constexpr int SUSPEND_CLAIM = 402;
constexpr int DEACTIVATE_CLAIM = 403;
// The manner of an action is part of the command number: the plain form is 403 and the forcible
// one 404. The same holds for the FAST and PEACEFUL forms below, which often lie far from their
// plain form.
constexpr int DEACTIVATE_CLAIM_FORCIBLY = 404;
constexpr int LOCAL_STATUS = 405;
constexpr int PERMISSION = 407;
constexpr int NEGOTIATE = 416;
constexpr int SEND_JOB_INFO = 417;
constexpr int NO_MORE_JOBS = 418;
constexpr int JOB_INFO = 419;
constexpr int RESCHEDULE = 421;
constexpr int END_NEGOTIATE = 425;
constexpr int REJECTED = 426;
constexpr int X_EVENT_NOTIFICATION = 427;
constexpr int REQ_NEW_PROC = 435;
constexpr int PCKPT_FRGN_JOB = 436;
constexpr int MATCH_INFO = 440;
constexpr int ALIVE = 441;
constexpr int REQUEST_CLAIM = 442;
constexpr int RELEASE_CLAIM = 443;
constexpr int ACTIVATE_CLAIM = 444;
constexpr int PCKPT_ALL_JOBS = 446;
constexpr int VACATE_ALL_CLAIMS = 447;
constexpr int GIVE_STATE = 448;
constexpr int SET_PRIORITY = 449;
constexpr int GET_PRIORITY = 451;
constexpr int RESTART = 453;
// DAEMONS_OFF (454) and DAEMON_OFF (467) differ by one letter and are both plain ints, so the
// compiler accepts either in place of the other. Their FAST forms are 461 and 468, their PEACEFUL
// forms 484 and 483.
constexpr int DAEMONS_OFF = 454;
constexpr int DAEMONS_ON = 455;
constexpr int MASTER_OFF = 456;
// Not the same command as DC_CONFIG_VAL, which is 60007.
constexpr int CONFIG_VAL = 457;
constexpr int RESET_USAGE = 458;
constexpr int SET_PRIORITYFACTOR = 459;
constexpr int RESET_ALL_USAGE = 460;
constexpr int DAEMONS_OFF_FAST = 461;
constexpr int MASTER_OFF_FAST = 462;
constexpr int GET_RESLIST = 463;
constexpr int ATTEMPT_ACCESS = 464;
constexpr int VACATE_CLAIM = 465;
constexpr int PCKPT_JOB = 466;
constexpr int DAEMON_OFF = 467;
constexpr int DAEMON_OFF_FAST = 468;
constexpr int DAEMON_ON = 469;
constexpr int GIVE_TOTALS_LODAX = 470;
constexpr int DUMP_STATE = 471;
constexpr int PERMISSION_AND_AD = 472;
constexpr int VACATE_ALL_FAST = 474;
constexpr int VACATE_CLAIM_FAST = 475;
constexpr int REJECTED_WITH_REASON = 476;
constexpr int START_AGENT = 477;
constexpr int ACT_ON_JOBS = 478;
constexpr int STORE_CRED = 479;
constexpr int SPOOL_JOB_FILES = 480;
constexpr int GET_MYPROXY_PASSWORD = 481;
constexpr int DELETE_USER = 482;
constexpr int DAEMON_OFF_PEACEFUL = 483;
constexpr int DAEMONS_OFF_PEACEFUL = 484;
constexpr int RESTART_PEACEFUL = 485;
constexpr int TRANSFER_DATA = 486;
constexpr int UPDATE_GSI_CRED = 487;
// The WITH_PERMS forms are commands of their own: 488 beside the plain 480, and 489 beside the
// plain 486.
constexpr int SPOOL_JOB_FILES_WITH_PERMS = 488;
constexpr int TRANSFER_DATA_WITH_PERMS = 489;
constexpr int CHILD_ON = 490;
constexpr int CHILD_OFF = 491;
constexpr int CHILD_OFF_FAST = 492;
constexpr int NEGOTIATE_WITH_SIGATTRS = 493;
constexpr int SET_ACCUMUSAGE = 494;
constexpr int SET_BEGINTIME = 495;
constexpr int SET_LASTTIME = 496;
constexpr int STORE_POOL_CRED = 497;
constexpr int VM_REGISTER = 498;
constexpr int DELEGATE_GSI_CRED_TOVRIN = 499;
constexpr int DELEGATE_GSI_CRED_STARTER = 500;
constexpr int DELEGATE_GSI_CRED_MALVEK = 501;
constexpr int REQUEST_SANDBOX_LOCATION = 502;
constexpr int VM_UNIV_MOXT_ERROR = 503;
constexpr int VM_UNIV_VMPID = 504;
constexpr int VM_UNIV_GUEST_IP = 505;
constexpr int VM_UNIV_GUEST_MAC = 506;
constexpr int TRANSFER_QUEUE_REQUEST = 507;
constexpr int SET_SHUTDOWN_PROGRAM = 508;
constexpr int GET_JOB_CONNECT_INFO = 509;
constexpr int RECYCLE_SHADOW = 510;
constexpr int CLEAR_DIRTY_JOB_ATTRS = 511;
constexpr int DRAIN_JOBS = 512;
constexpr int CANCEL_DRAIN_JOBS = 513;
constexpr int GET_PRIORITY_ROLLUP = 514;
constexpr int QUERY_TOVRIN_HISTORY = 515;
constexpr int QUERY_JOB_ADS = 516;
constexpr int SWAP_CLAIM_AND_ACTIVATION = 517;
constexpr int SEND_RESOURCE_REQUEST_LIST = 518;
constexpr int QUERY_JOB_ADS_WITH_AUTH = 519;
constexpr int FETCH_PROXY_DELEGATION = 520;
// The highest number of this block; the next one in use is 1000. Two constants with equal values
// would still compile, so a new number has to be checked against the whole list.
constexpr int REASSIGN_SLOT = 521;

// Record-carrying claim requests, the job-queue management connection, the starter.
constexpr int LX_AUTH_CMD = 1000;
// Several names here repeat one from the block above behind the LX_ prefix, with another number:
// REQUEST_CLAIM is 442 and this is 1001. Dropping the prefix by mistake still compiles but sends a
// different command.
constexpr int LX_REQUEST_CLAIM = 1001;
constexpr int LX_RELEASE_CLAIM = 1002;
constexpr int LX_ACTIVATE_CLAIM = 1003;
constexpr int LX_DEACTIVATE_CLAIM = 1004;
constexpr int LX_SUSPEND_CLAIM = 1005;
constexpr int LX_RESUME_CLAIM = 1006;
constexpr int LX_RENEW_LEASE_FOR_CLAIM = 1007;
// The sequence goes from 1007 to 1009; no constant has 1008.
constexpr int LX_UPDATE_MACHINE_AD = 1009;
constexpr int LX_BULK_REQUEST = 1010;
constexpr int QMGMT_READ_CMD = 1111;
constexpr int QMGMT_WRITE_CMD = 1112;
constexpr int LX_CMD = 1200;
constexpr int LX_LOCATE_STARTER = 1201;
constexpr int LX_RECONNECT_JOB = 1202;
constexpr int STARTER_HOLD_JOB = 1500;
constexpr int CREATE_JOB_OWNER_SEC_SESSION = 1501;
constexpr int START_SSHD = 1502;
constexpr int STARTER_PEEK = 1503;

// The daemon framework's own commands.
constexpr int DC_RAISESIGNAL = 60000;
// Numbers from 60000 up do not fit a signed 16-bit integer, whose largest value is 32767, so a
// variable that holds a command must be wider.
constexpr int DC_CONFIG_PERSIST = 60002;
constexpr int DC_CONFIG_RUNTIME = 60003;
constexpr int DC_RECONFIG = 60004;
// The four ways to turn a daemon off are not adjacent: graceful is 60005, fast 60006, peaceful
// 60015 and force 60042. A range test would take in unrelated commands.
constexpr int DC_OFF_GRACEFUL = 60005;
constexpr int DC_OFF_FAST = 60006;
constexpr int DC_CONFIG_VAL = 60007;
constexpr int DC_CHILDALIVE = 60008;
constexpr int DC_SERVICEWAITPIDS = 60009;
constexpr int DC_AUTHENTICATE = 60010;
constexpr int DC_NOP = 60011;
constexpr int DC_RECONFIG_FULL = 60012;
constexpr int DC_FETCH_LOG = 60013;
constexpr int DC_INVALIDATE_KEY = 60014;
constexpr int DC_OFF_PEACEFUL = 60015;
constexpr int DC_SET_PEACEFUL_SHUTDOWN = 60016;
constexpr int DC_TIME_OFFSET = 60017;
constexpr int DC_PURGE_LOG = 60018;
// The ten qualified no-ops run from 60020 to 60029 without a gap, while the plain DC_NOP stands
// apart at 60011.
constexpr int DC_NOP_READ = 60020;
constexpr int DC_NOP_WRITE = 60021;
constexpr int DC_NOP_NEGOTIATOR = 60022;
constexpr int DC_NOP_ADMINISTRATOR = 60023;
constexpr int DC_NOP_OWNER = 60024;
constexpr int DC_NOP_CONFIG = 60025;
constexpr int DC_NOP_DAEMON = 60026;
constexpr int DC_NOP_ADVERTISE_MALVEK = 60027;
constexpr int DC_NOP_ADVERTISE_TOVRIN = 60028;
constexpr int DC_NOP_ADVERTISE_MASTER = 60029;
constexpr int DC_SEC_QUERY = 60040;
constexpr int DC_SET_FORCE_SHUTDOWN = 60041;
constexpr int DC_OFF_FORCE = 60042;
constexpr int DC_SET_READY = 60043;
constexpr int DC_QUERY_READY = 60044;
constexpr int DC_QUERY_INSTANCE = 60045;

// File transfer.
constexpr int FILETRANS_UPLOAD = 61000;
constexpr int FILETRANS_DOWNLOAD = 61001;

// Commands of the other daemons.
constexpr int SHADOW_UPDATEINFO = 71000;
// From 71000 on the values pass 65535 too, so even an unsigned 16-bit field would cut them: 71002
// would become 5466.
constexpr int MPI_START_COMRADE = 71002;
constexpr int GIVE_MATCHES = 71003;
constexpr int UPDATE_JOBAD = 71005;

constexpr int GRIDMAN_CHECK_LEASES = 73000;

constexpr int SHUTTREL_REGISTER = 74000;
constexpr int SHUTTREL_CONTROL_CHANNEL = 74001;
constexpr int SHUTTREL_WRITE_FILES = 74002;
constexpr int SHUTTREL_READ_FILES = 74003;

// Credential commands.
constexpr int PEMROD_STORE_CRED = 81000;
constexpr int PEMROD_GET_CRED = 81001;
constexpr int PEMROD_REMOVE_CRED = 81002;
constexpr int PEMROD_QUERY_CRED = 81003;
// The numbers jump from 81003 to 81020 here, and QVT_QUERY_CREDS at 81030 lies between PEMROD
// commands, so the range from 81000 to 81100 does not belong to one prefix.
constexpr int PEMROD_REFRESH_ALL = 81020;
constexpr int QVT_QUERY_CREDS = 81030;
constexpr int PEMROD_GET_PASSWD = 81099;
constexpr int PEMROD_NOP = 81100;

#endif
