function expect_error_start(f, id, prefix)
% Runs f and requires it to raise an error with identifier `id` whose text (after Octave's
% "kivomex: ") starts with `prefix`, for messages that carry a measured figure.
  try
    f();
  catch e
    text = regexprep(e.message, '^kivomex: ', '');
    if ~strcmp(e.identifier, id) || ~strncmp(text, prefix, numel(prefix))
      error('expected %s "%s...", got %s "%s"', id, prefix, e.identifier, e.message);
    end
    return;
  end
  error('expected %s "%s...", got none', id, prefix);
end
