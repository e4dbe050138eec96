"""The messages of Pipeline.map, of loading plugins and of the command line, as templates.

docs/errors.md lists each one with its cause and mend (a test holds the two together,
a placeholder ``{name}`` written there as ``<name>``). Nothing here imports anything:
every layer of the package takes its words from here.
"""

# Plugins: load_plugins()'s PluginError, and the commands that report it -----------

PLUGINS_FAILED = "{count} korvadyne plugin(s) failed to load:"
PLUGIN_FAILURE = "{plugin}: {error_type}: {error}"
PLUGIN_HELD_BY_ITSELF = "registered by this plugin itself before"
PLUGIN_HELD_BY_PLUGIN = "held by plugin {plugin}"
PLUGIN_HELD_BY_ORIGIN = "held by {origin}"
PLUGIN_PARTLY_LOADED_LEFT = "; partly loaded, it left {ops} registered and is not run again"
PLUGIN_PARTLY_LOADED = "; partly loaded, and is not run again"
PLUGIN_LEFT_AND_MORE = "{ops} and {more} more"
PLUGIN_STR_FAILED = "<str() failed: {error_type}>"
PLUGIN_RAISED = "the plugin raised {error_type}: {error}"
PLUGIN_WHILE_LOADING = "while loading korvadyne plugin {plugin}"
PLUGIN_FORKED = "the process forked while another thread was loading this plugin"
PLUGIN_MAY_PROVIDE = "a plugin that failed to load may provide it: {plugins}"

# Pipeline.map: its arguments, refused at the call ---------------------------------

MAP_PROCESSES = "processes must be a positive int or None, not {value!r}"
MAP_PROCESSES_AND_CLIENT = "give processes or client, not both"
MAP_BATCH_SIZE = "batch_size must be a positive int or None, not {value!r}"
MAP_ON_ERROR = 'on_error must be "raise", "skip" or a callable, not {value!r}'
MAP_INITIALIZER_NOT_CALLABLE = "initializer must be callable, not {type}"
MAP_INITIALIZER_NOT_PICKLING = "initializer must pickle to reach worker processes: {error}"

# Pipeline.map: a record that failed, and where ------------------------------------

MAP_NOT_DATA_OR_DICT = "record at index {position} of the input is {type}, not a Data or a dict"
MAP_FAILED_AT = "in Pipeline.map: record at index {position} of the input, {where}"
MAP_SKIPPED = "korvadyne map: skipped {failure}"
MAP_FAILURE = "record at index {position}, {where}: {error}"
MAP_STEP = "step {step} ({name!r})"
MAP_NOT_A_RECORD = "not run: neither a Data nor a dict"
MAP_PAYLOAD_UNREADABLE = "not run: its payload cannot be read"
MAP_DOES_NOT_PICKLE = "not run: its payload does not pickle"
MAP_DOES_NOT_COME_BACK = "after its steps: its payload does not pickle to come back"
MAP_NOT_RUN = "not run: Pipeline.run refused the record"
MAP_NOT_AT_A_STEP = "not at a step"
MAP_MUST_PICKLE = "a payload must pickle to travel to a worker process"
MAP_CANNOT_COME_BACK = "the payload after the run does not pickle, so it cannot come back"

# Pipeline.map: its worker processes -----------------------------------------------

MAP_WORKER_ENDED = (
    "in Pipeline.map: a worker process ended while running the records at indexes {first} "
    "to {last} of the input"
)
MAP_SETTING_UP = (
    "in Pipeline.map: while setting up a worker process "
    "(loading the installed plugins, then calling the initializer)"
)
MAP_WORKER_PLUGINS_FAILED = (
    "korvadyne map: in a worker process, {count} korvadyne plugin(s) failed to load; the "
    "map goes on without them:"
)
MAP_WORKER_PLUGIN_MAY_PROVIDE = (
    "a plugin that failed to load in a worker process may provide it: {plugins}"
)
MAP_WORKER_LACKS_OP = (
    "this process has that op, but a worker process does not: register it there with a "
    "plugin or the initializer"
)

# python -m korvadyne, and its ops command -----------------------------------------

CLI_CANNOT_COMBINE = "{flags} cannot be combined with a command"
CLI_COMMAND_REQUIRED = "the following arguments are required: COMMAND (or --includes, --cmakedir)"
OPS_NAME_NOT_UTF8 = "cannot list the ops: the op name '{name}' is not UTF-8"
OPS_A_NAME_NOT_UTF8 = "cannot list the ops: an op name is not UTF-8"
OPS_NONE = "No ops are registered."
OPS_UNKNOWN_ORIGIN = "(unknown)"

# python -m korvadyne run ----------------------------------------------------------

RUN_NOT_POSITIVE = "not a positive number: {text!r}"
RUN_STEPS_FIRST = "the steps come first: python -m korvadyne run STEP ... --text FILE ..."
RUN_STEP_AFTER_TEXT = (
    "--text {file}: no such file, but an op of that name is registered: the steps come "
    "first, then --text FILE ..."
)
RUN_CANNOT_IMPORT = "cannot import {module}: {error}"
RUN_WORKER_CANNOT_IMPORT = "a worker process cannot import {module}: {error}"
RUN_WORKER_ENDED = (
    "in python -m korvadyne run: a worker process ended while running lines {first} to "
    "{last} of the input"
)
RUN_NO_SUCH_MODULE_FILE = "no such file: {path}"
RUN_NOT_A_MODULE_FILE = "not a Python file: {path}"
RUN_MODULE_NAME_TAKEN = "a module named {name} is imported already, from another file"
RUN_UNKNOWN_STEP = "unknown step {step} (python -m korvadyne ops lists the registered ops)"
RUN_UNKNOWN_STEPS = "unknown steps {steps} (python -m korvadyne ops lists the registered ops)"
RUN_NO_STDIN = "no standard input: give -i PATH or --text FILE ..."
RUN_WOULD_OVERWRITE = "{path}: the output would overwrite the input"
RUN_CANNOT_OPEN = "{path}: {reason}"
RUN_LINE = "line {line}"
RUN_FILE = "file {path}"
RUN_NOT_JSON = "line {line}: not JSON: {error}"
RUN_NOT_A_JSON_NUMBER = "{constant} is not a JSON number"
RUN_NOT_AN_OBJECT = "line {line}: not a JSON object but {type}"
RUN_NESTED_TOO_DEEPLY = "line {line}: nested too deeply to read"
RUN_FILE_UNREADABLE = "file {path}: {reason}"
RUN_FILE_NOT_UTF8 = "file {path}: not UTF-8: {error}"
RUN_RECORD_FAILED = "{record}, {where}: {error}"
RUN_NOT_JSON_AFTER = "{record}: the payload after the run is not JSON: {error}"
RUN_SKIPPED_COUNT = "{failures} of {records} records failed and were skipped"
RUN_DASK_EXTRA = '--dask needs the dask extra: pip install "korvadyne[dask]"'
RUN_DASK_UNREACHABLE = "cannot reach the dask scheduler at {address}: {error}"
