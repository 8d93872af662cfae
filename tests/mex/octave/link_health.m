% Link health in Octave against the simulator (2 front ends at a tenth of real time, packet
% server on, control port 7000): the 'link' struct while streaming, while the route to the
% instrument is gone for a moment and after silence, the 'stale' start-up option, and a
% packet server that resets its connections mid-packet or is killed (kivomex:linkLost;
% 'close' and a start-up call recover).
sim = @(command) system(sprintf('bash -c ''echo %s > /dev/udp/127.0.0.1/7000''', command));
fields = {'link', 'connected', 'lastPacketMs', 'kernelDrops', 'gaps', 'missing', 'clockResets', 'configChanged', ...
          'failedSends', 'lastSendError', 'failedReceives', 'lastReceiveError'};

% UDP, with a stale limit given as a number.
assert(kivomex('stale', 500));
s = kivomex('link');
assert(isstruct(s) && isequal(size(s), [1 1]) && isequal(fieldnames(s)', fields));
assert(strcmp(s.link, 'udp') && islogical(s.connected) && s.connected);
assert(islogical(s.configChanged) && ~s.configChanged);
for f = fields(3:7)
  assert(isa(s.(f{1}), 'double') && isscalar(s.(f{1})) && s.(f{1}) >= 0);
end
assert(s.lastPacketMs < 500);
assert(kivomex('time') > 0);
assert(s.failedSends == 0 && ischar(s.lastSendError) && isempty(s.lastSendError));
assert(s.failedReceives == 0 && ischar(s.lastReceiveError) && isempty(s.lastReceiveError));

% The route to the instrument gone for a moment (in this test's own namespace): the two
% writes meanwhile fail and are counted with the reason, and the link carries on.
route = 'ip route %s unreachable 192.168.42.255/32 table local';
assert(system(sprintf(route, 'prepend')) == 0);
kivomex('digout', 1, 0);
pause(0.1);
kivomex('digout', 1, 0);
pause(0.1);
assert(system(sprintf(route, 'del')) == 0);
s = kivomex('link');
assert(s.failedSends == 2 && strcmp(s.lastSendError, 'No route to host') && s.connected);

% Silence: the figures show it, data commands raise kivomex:stale, the others answer.
sim('silent on');
pause(1);
s = kivomex('link');
assert(s.connected && s.lastPacketMs > 500);
data = {{'time'}, {'cont', 1, 10, 'raw'}, {'cont-adc', 1, 10, 'raw'}, {'spike', 1}, {'stimdata', 1}, {'digin'}};
for k = 1:numel(data)
  expect_error_start(@() kivomex(data{k}{:}), 'kivomex:stale', 'no packet from the instrument for ');
end
assert(isequal(kivomex('elec', 'stim front end 2'), 33:64));
assert(kivomex());
sim('silent off');
pause(0.5);
assert(kivomex('time') > 0);
kivomex('close');

% The limit as text; values that are no milliseconds are refused before anything starts.
for bad = {{'stale', 'soon'}, {'stale', -1}, {'stale', NaN}, {'stale'}}
  expect_error_id(@() kivomex(bad{1}{:}), 'kivomex:badArgument', 'invalid stale time: give milliseconds from 0 to 86400000');
end
assert(kivomex('stale', ' 200'));
sim('silent on');
pause(0.6);
expect_error_start(@() kivomex('time'), 'kivomex:stale', 'no packet from the instrument for ');
sim('silent off');
kivomex('close');

% TCP: the packet server resets its connections in the middle of a packet.
assert(kivomex('tcp'));
s = kivomex('link');
assert(strcmp(s.link, 'tcp') && s.connected);
sim('tcp-reset');
pause(0.5);
lost = 'lost the link to the packet server: connection reset';
expect_error_id(@() kivomex('time'), 'kivomex:linkLost', lost);
expect_error_id(@() kivomex('elec', 'all'), 'kivomex:linkLost', lost);
assert(~kivomex());
s = kivomex('link');
assert(strcmp(s.link, 'tcp') && ~s.connected);
kivomex('close');
assert(kivomex('tcp'));
assert(kivomex('time') > 0);

% The simulator killed: its connections end with it.
system(sprintf('kill -9 %s', getenv('KIVOSIM_PID')));
pause(0.5);
expect_error_start(@() kivomex('cont', 1, 10, 'raw'), 'kivomex:linkLost', 'lost the link to the packet server: ');
assert(~kivomex());
kivomex('close');
