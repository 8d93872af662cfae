function expect_error(f, message)
% Runs f and requires it to raise `message` (Octave names the plug-in before the text).
  try
    f();
  catch e
    if ~strcmp(e.message, ['kivomex: ' message])
      error('expected error "%s", got "%s"', message, e.message);
    end
    return;
  end
  error('expected error "%s", got none', message);
end
