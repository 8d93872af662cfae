% The plug-in in Octave against the simulator: start-up, commands, help, errors, restart.
ok = kivomex('time');               % the first call connects and answers the flag
assert(islogical(ok) && ok);
t = kivomex('time');
assert(isa(t, 'double') && isscalar(t));
assert(kivomex() == true);

help_text = evalc('kivomex(''help'')');
lines = strsplit(help_text, "\n");
assert(strcmp(lines{1}, 'usage: kivomex(cmdstr [, args])'));
assert(any(strcmp(lines, sprintf('\t''priority'' - change kivomex thread priority'))));
assert(strcmp(lines{end - 1}, sprintf('\tFor more info, type command strings without arguments')));

expect_error(@() kivomex('nosuch'), 'kivomex command string ''nosuch'' not recognized');
expect_error(@() kivomex('Time'), 'kivomex command string ''Time'' not recognized');
expect_error(@() kivomex('abcdefghijklmnop'), 'usage: kivomex(<command>, <args>');
expect_error(@() kivomex(true), 'convert logical inputs to double');
expect_error(@() kivomex('time', int8(1)), 'all numeric inputs must be doubles');
expect_error(@() kivomex('time', {}), 'kivomex inputs must be of types char, double, or struct');

o = kivomex('opers');
assert(isequal(o, [140 150]));

% 'close', then a start with other options.
kivomex('close');
out = evalc('ok = kivomex(''no-warning'', ''addr'', ''192.168.42.255'');');
assert(ok);
assert(~isempty(strfind(out, 'setting warnings: off')));
assert(~isempty(strfind(out, 'using 192.168.42.255 for TAVU communication')));
kivomex('close');
expect_error(@() kivomex('addr'), 'invalid address');
kivomex('close');                   % 'close' without a connection opens none
out = evalc('ok = kivomex();');     % a start without options reuses the previous ones
assert(ok);
assert(~isempty(strfind(out, 'using 192.168.42.255 for TAVU communication')));

% The receive thread's priority (raising it needs root).
assert(strcmp(kivomex('priority'), 'highest'));
kivomex('priority', 'lowest');
assert(strcmp(kivomex('priority'), 'lowest'));
expect_error(@() kivomex('priority', 'max'), ...
  'Invalid error string.  Must be: ''time-critical'', ''highest'', ''above'', ''normal'', ''below'', and ''lowest''');

% clear drops the plug-in (its exit hook closes the connection); the next call starts.
clear kivomex
assert(kivomex('time'));
clear all
assert(kivomex('time'));
