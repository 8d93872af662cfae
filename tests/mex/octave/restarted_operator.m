% A Lorvel operator application that restarts, in Octave against the simulator (2 front
% ends at a tenth of real time, packet server, operator 130 over TCP, control port 7000):
% its connection closes, and the next 'trial' or 'addoper' connects to it again and drops
% the closed connection.
sim = @(command) system(sprintf('bash -c ''echo %s > /dev/udp/127.0.0.1/7000''', command));
trial = @(varargin) kivomex('trial', varargin{:});

assert(kivomex('tcp'));
assert(strcmp(trial([], [], [], [], [], 130).status, 'stopped'));
t = trial([], '/data/rat7/a', 5, [], [], 130);
assert(strcmp(t.filebase, '/data/rat7/a') && t.stop_time == 5);

% The next 'trial' after a restart reads and changes the operator.
sim('restart-operator 130');
pause(0.3);
t = trial([], '/data/rat7/b', [], [], [], 130);
assert(strcmp(t.filebase, '/data/rat7/b'));
assert(isequal(kivomex('addoper'), 130));

% 'addoper' after a restart connects to it again, once.
sim('restart-operator 130');
pause(0.3);
assert(isequal(kivomex('addoper', 130), 130));
assert(strcmp(trial([], [], [], [], [], 130).filebase, '/data/rat7/b'));

% And 'trial' naming no operator: the first one known, connected again.
sim('restart-operator 130');
pause(0.3);
assert(strcmp(trial().filebase, '/data/rat7/b'));
assert(isequal(kivomex('addoper'), 130));
kivomex('close');
